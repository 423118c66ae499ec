#pragma once
// How many connections the service holds at once, so that hosts which
// connect and never prove the code cannot crowd out the phones. Shared by
// every server object of the process: a server stopped and started again
// still counts the connections of the old one.
#include "log_sink.h"
#include "thread_annotations.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace drisk {

struct IntakeCaps {
    std::size_t connections = 256;         // connection threads at once, phones included
    std::size_t handshakes = 128;          // connections that have not yet proved the code
    std::size_t handshakes_per_peer = 64;  // of those, from one address
};

class IntakeLimits {
public:
    // One connection's places; given back when it ends.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) = delete;
        ~Ticket();
        explicit operator bool() const { return limits_ != nullptr; }
        // The phone proved the code: its handshake place is free again.
        void handshake_done();

    private:
        friend class IntakeLimits;
        Ticket(IntakeLimits* limits, std::string peer) : limits_(limits), peer_(std::move(peer)) {}
        IntakeLimits* limits_ = nullptr;
        std::string peer_;
        bool handshaking_ = true;
    };

    explicit IntakeLimits(IntakeCaps caps = {}) : caps_(caps) {}

    // A ticket for a new connection from `peer`, or an empty one when a cap
    // is reached; the refusal is logged once per address (or once for the
    // total) per minute.
    Ticket admit(const std::string& peer, const LogSink& log) EXCLUDES(mu_);

    // Connections holding a ticket now.
    std::size_t open_connections() EXCLUDES(mu_);

    // The limits of the process.
    static IntakeLimits& shared();

private:
    void release(const std::string& peer, bool handshaking) EXCLUDES(mu_);
    void finish_handshake(const std::string& peer) EXCLUDES(mu_);
    bool due_to_log(const std::string& key) REQUIRES(mu_);

    const IntakeCaps caps_;
    Mutex mu_;
    std::size_t connections_ GUARDED_BY(mu_) = 0;
    std::size_t handshakes_ GUARDED_BY(mu_) = 0;
    std::map<std::string, std::size_t> per_peer_ GUARDED_BY(mu_);
    std::map<std::string, std::chrono::steady_clock::time_point> logged_ GUARDED_BY(mu_);
};

}  // namespace drisk
