#pragma once
// An owned file descriptor for a socket, closed when the owner goes away.
#include <netinet/in.h>
#include <unistd.h>

#include <string>

#include <utility>

namespace drisk {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Errors of close itself are of no use to anyone here.
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

// Sets SO_RCVTIMEO and SO_SNDTIMEO; returns false on failure (errno set).
bool set_socket_timeout(int fd, double seconds);

// Dotted text of an IPv4 socket address.
std::string peer_address_text(const sockaddr_in& addr);

}  // namespace drisk
