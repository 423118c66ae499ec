/*
 * Sets socket timeouts from fractional seconds and formats IPv4 addresses as text.
 */
#include "service/socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace drisk {

bool set_socket_timeout(int fd, double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    // What is left after the whole seconds, in microseconds: 2.5 gives 2 and 500000. Zero in both
    // fields means no timeout.
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

std::string peer_address_text(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text;
}

}  // namespace drisk
