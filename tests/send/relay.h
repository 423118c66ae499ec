#pragma once
// A TCP relay on loopback between drisk-send and a server, which can hold the
// sender's bytes back or cut a connection at a chosen point: the server
// vanishing mid-file, or a file changing while its upload is held up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace drisk::test {

class Relay {
public:
    explicit Relay(int server_port);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return port_; }

    // The first connection is cut (both ends closed) once this many bytes
    // from the sender have passed through it.
    void cut_first_after(std::int64_t bytes) { cut_after_ = bytes; }

    // The server dies once this many sender bytes have passed in all: every
    // connection is cut, and later ones are closed as soon as they come.
    void die_after(std::int64_t bytes) { die_after_ = bytes; }

    // Sender bytes stop passing once this many have passed in all; they are
    // held (the sender's socket fills and it blocks) until resume().
    void hold_after(std::int64_t bytes) { hold_after_ = bytes; }
    bool wait_until_held(std::chrono::milliseconds limit);
    void resume();

    int connections() const { return connections_.load(); }

private:
    void accept_loop();
    void pump(int client, int server, bool first);
    bool dead() const { return die_after_ >= 0 && passed_ >= die_after_; }

    int listener_ = -1;
    int port_ = 0;
    const int server_port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<std::int64_t> cut_after_{-1};
    std::atomic<std::int64_t> hold_after_{-1};
    std::atomic<std::int64_t> die_after_{-1};
    std::atomic<std::int64_t> passed_{0};

    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;     // guarded by mu_
    bool resumed_ = false;  // guarded by mu_

    std::thread acceptor_;
    std::vector<std::thread> pumps_;  // touched only by the accept loop and the destructor
};

}  // namespace drisk::test
