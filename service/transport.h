#pragma once
// What a Wire reads from and writes to: a connected socket, or bytes in
// memory (the fuzzer drives whole sessions that way, without the kernel).
#include "service/env.h"
#include "service/socket.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace drisk {

class Transport {
public:
    virtual ~Transport() = default;
    // Between 1 and cap bytes. TransportError "device disconnected" when the
    // stream has ended, "timed out" or the system's text otherwise.
    virtual std::size_t receive_some(char* dst, std::size_t cap) = 0;
    // All of data, or TransportError.
    virtual void send_all(std::string_view data) = 0;
    // Receives after `deadline` fail with "timed out", however the bytes
    // trickle in; nullopt lifts it.
    virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
};

// A connected socket it does not own.
class SocketTransport final : public Transport {
public:
    // Its clock and waits are `env`'s.
    explicit SocketTransport(int fd, Env& env = Env::system()) : fd_(fd), env_(env) {}
    std::size_t receive_some(char* dst, std::size_t cap) override;
    void send_all(std::string_view data) override;
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) override { deadline_ = deadline; }

private:
    int fd_;
    Env& env_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace drisk
