// Answers "DRISK_DISCOVER" datagrams from the local network with the server's
// name and port. Never sends anything unasked and logs nothing.
#include "service/backup_server.h"
#include "service/lan_address.h"
#include "service/protocol.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace drisk {
namespace {

std::string_view strip_ascii_space(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const size_t b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    // The first search found a character, so the last one does too: "  hi\n" gives 2 and 3, a
    // length of 2.
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

// Builds the reply once, before the loop, so name_ and port_ must be final when it starts. It ends
// when running_ is cleared or the socket fails.
void BackupServer::_discovery_loop(const std::shared_ptr<Socket>& sock) {
    const int udp = sock->get();
    std::string reply(DISCOVER_REPLY);
    reply += '\n';
    reply += std::string_view(name_).substr(0, DISCOVERY_NAME_MAX);
    reply += '\n';
    reply += std::to_string(port_);

    char buf[DISCOVERY_DATAGRAM_MAX];
    while (running_) {
        sockaddr_in from{};
        // recvfrom overwrites the length, so it is set afresh for each datagram.
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            // A timeout or a signal is no failure: going round again checks running_.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;
        }
        // The server may have stopped while recvfrom was waiting.
        if (!running_) return;
        if (strip_ascii_space(std::string_view(buf, static_cast<size_t>(n))) != DISCOVER_REQ) continue;
        if (!is_lan_address(peer_address_text(from))) continue;
        ::sendto(udp, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace drisk
