#pragma once
// Hosts that connect and never prove the code, for the tests and the
// benchmark of the server's intake: from each of several local source
// addresses it keeps a number of connections open and reopens at once every
// one the server closes. Silent hosts send nothing; wrong-code hosts send a
// phone hello whose proof is wrong, so that the server pauses before it
// refuses them. One background thread does it all, with non-blocking sockets.
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace drisk::client {

class Flood {
public:
    enum class Kind { silent, wrong_code };

    // Starts at once; `from` are IPv4 source addresses (127.0.0.x on loopback).
    Flood(int port, std::vector<std::string> from, std::size_t per_address, Kind kind = Kind::silent);
    ~Flood();  // stops and closes everything
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Connections the server closed (and that were reopened) so far.
    std::size_t closed_by_server() const { return closed_.load(); }
    // Connections open or being opened now.
    std::size_t size() const { return from_.size() * per_address_; }

private:
    void run();

    const int port_;
    const std::vector<std::string> from_;
    const std::size_t per_address_;
    const Kind kind_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> closed_{0};
    std::thread thread_;
};

}  // namespace drisk::client
