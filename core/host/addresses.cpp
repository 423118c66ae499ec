/*
 * Lists the IPv4 addresses of this computer that a phone can connect to. It walks the interface
 * names, asks the kernel for the address of each, and passes the result through the same filter
 * that is offered on its own. A failure to set up the query gives an empty list.
 */
#include "core/host/addresses.h"

#include "service/lan_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace drisk {

std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> out;
    // The socket only serves as a handle for the ioctl below; it is neither bound nor connected.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) {
        ::close(fd);
        return out;
    }
    // The array ends with an entry of index 0 and a null name.
    for (const struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
        if (std::strcmp(n->if_name, "lo") == 0) continue;
        // Zeroed first, so a name cut to 15 characters still ends in a null byte.
        ifreq req{};
        std::strncpy(req.ifr_name, n->if_name, IFNAMSIZ - 1);  // the kernel takes 15 characters
        if (::ioctl(fd, SIOCGIFADDR, &req) != 0) continue;       // no IPv4 address
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&req.ifr_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
        // Loopback addresses can also sit on an interface not called "lo".
        if (std::strncmp(text, "127.", 4) == 0) continue;
        out.emplace_back(text);
    }
    ::if_freenameindex(names);
    ::close(fd);
    return addresses_phones_can_use(out);
}

std::vector<std::string> addresses_phones_can_use(std::vector<std::string> addresses) {
    // A phone reaching one of the others would be refused as not local.
    std::erase_if(addresses, [](const std::string& a) { return !is_lan_address(a); });
    return addresses;
}

}  // namespace drisk
