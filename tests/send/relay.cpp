/*
 * Accepts connections on a loopback port, pairs each with a new connection to the server, and
 * copies bytes both ways on one thread per pair. The pumps share passed_, the sender bytes counted
 * over all connections, and the hold and death limits are measured against it; the cut looks only
 * at the first connection's own count. Both loops poll with a short timeout, so they come back to
 * the stop flag and the limits even when no data moves. Set the limits before the sender connects,
 * because counting starts with its first byte.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace drisk::test {
namespace {

constexpr std::int64_t PIECE = 65536;
constexpr int TICK_MS = 50;  // how often a blocked relay looks at its stop flag

// send() may take only part of the bytes, so this repeats until all are out. MSG_NOSIGNAL makes a
// closed peer a false return instead of a SIGPIPE that would end the test program.
bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t done = ::send(fd, data, n, MSG_NOSIGNAL);
        if (done <= 0) return false;
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

}  // namespace

Relay::Relay(int server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small fixed receive buffer for the sender's side (accepted sockets
    // inherit it): held bytes then fill it and block the sender soon, instead
    // of a buffer that grows to tens of MiB and takes a whole file in.
    constexpr int RECEIVE_BUFFER = 128 * 1024;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
    // The port stays 0, so bind() picks a free one and getsockname() reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("relay: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

Relay::~Relay() {
    stop_ = true;
    resume();
    // The acceptor is joined first: it alone adds to pumps_, so the vector no longer grows when
    // the pumps are joined.
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listener_);
}

bool Relay::wait_until_held(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return held_; });
}

void Relay::resume() {
    {
        std::lock_guard lk(mu_);
        resumed_ = true;
    }
    cv_.notify_all();
}

void Relay::accept_loop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, TICK_MS) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (dead()) {
            ::close(client);
            continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(server_port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(client);
            ::close(server);
            continue;
        }
        // Counted only once the server side is connected, so a refused attempt does not use up the
        // place of the first.
        const bool first = connections_++ == 0;
        pumps_.emplace_back([this, client, server, first] { pump(client, server, first); });
    }
}

// Copies both ways until either side closes, the relay stops, or the cut
// point is reached.
void Relay::pump(int client, int server, bool first) {
    std::int64_t mine = 0;  // sender bytes through this connection
    char buf[PIECE];
    while (!stop_) {
        std::int64_t room = PIECE;
        if (first && cut_after_ >= 0) room = std::min(room, cut_after_ - mine);
        if (die_after_ >= 0) room = std::min<std::int64_t>(room, die_after_ - passed_);
        if (dead()) break;
        bool holding = false;
        if (hold_after_ >= 0) {
            std::lock_guard lk(mu_);
            if (!resumed_) {
                // With a limit of 2097152 and 2097000 bytes passed, room is 152, so a single
                // connection stops exactly on the limit.
                room = std::min(room, hold_after_ - passed_);
                if (room <= 0) {
                    holding = true;
                    held_ = true;
                }
            }
        }
        if (holding) cv_.notify_all();
        if (first && cut_after_ >= 0 && mine >= cut_after_) break;
        // Without room the client is not polled for data, but the server's answers still pass.
        pollfd p[2] = {{client, static_cast<short>(room > 0 ? POLLIN : 0), 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, TICK_MS) <= 0) continue;
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && room > 0) {
            const ssize_t n = ::recv(client, buf, static_cast<std::size_t>(room), 0);
            if (n <= 0 || !send_all(server, buf, static_cast<std::size_t>(n))) break;
            mine += n;
            passed_ += n;
        }
        if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(client, buf, static_cast<std::size_t>(n))) break;
        }
    }
    ::close(client);
    ::close(server);
}

}  // namespace drisk::test
