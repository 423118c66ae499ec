#pragma once
// How many connections the service holds at once, and who pays when a limit
// is reached. A host must not be able to cut a phone off: when the places are
// full, the oldest handshake of an address holding more than the newcomer's
// would is closed; on a tie the newcomer's own address pays, and past the
// total the device with the most proved connections. So a host's new
// connection never cuts another address's lone handshake, and a host can
// only ever crowd out itself. When no one can pay so, the newcomer is closed:
// a host with as many addresses (or device names) as places keeps new
// connections out while it holds them, without cutting any. Shared by every
// server object of the process (see shared()): a server stopped and started
// again still counts the connections of the old one.
//
// Threads: admit() and log_cuts() run on the accept loop; the tickets live on
// the connection threads. Everything is guarded by one lock; closing a
// connection is a shutdown() of its socket, which wakes its thread, and the
// socket is held (never a bare descriptor) while that is done.
#include "service/env.h"
#include "service/log_sink.h"
#include "service/socket.h"
#include "service/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace drisk {

struct IntakeCaps {
    std::size_t connections = 256;          // connection threads at once, phones included
    std::size_t handshakes = 128;           // connections that have not yet proved the code
    std::size_t handshakes_per_group = 64;  // of those, from one address group (see address_group)
    std::size_t sessions_per_device = 64;   // proved connections of one device name at once
    std::chrono::milliseconds log_every = std::chrono::minutes(1);  // between two lines about one flood
};

// The group a peer's connections are counted in: an IPv4 address as itself,
// an IPv4-mapped IPv6 address as its IPv4 address, any other IPv6 address as
// its /64 ("2001:db8:1:2::/64"), since a host picks freely from its /64.
// A "%zone" suffix is dropped; text that does not parse is its own group.
std::string address_group(std::string_view peer);

class IntakeLimits : public std::enable_shared_from_this<IntakeLimits> {
public:
    // One connection's place; given back when it ends.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) = delete;
        ~Ticket();
        explicit operator bool() const { return limits_ != nullptr; }

        // The peer proved the code as `device`: its handshake place is free
        // again and it holds one of the device's places. False when it was
        // closed to let another in, or the device already holds its share;
        // the connection then ends without an answer.
        bool start_session(const std::string& device);

        // Waits `time`, or less if the connection is closed to let another
        // in meanwhile; false then. Without a ticket, simply waits.
        bool pause(std::chrono::milliseconds time);

    private:
        friend class IntakeLimits;
        Ticket(std::shared_ptr<IntakeLimits> limits, std::uint64_t id, LogSink log)
            : limits_(std::move(limits)), id_(id), log_(std::move(log)) {}
        std::shared_ptr<IntakeLimits> limits_;
        std::uint64_t id_ = 0;
        LogSink log_;
    };

    // Owned by a shared_ptr: tickets keep it alive.
    // Its clocks and waits are `env`'s, which must outlive it.
    static std::shared_ptr<IntakeLimits> create(IntakeCaps caps = {}, Env& env = Env::system());

    // A ticket for a new connection from `peer` on `sock`. When a limit is
    // full, a connection is closed to make room (see the file's comment); the
    // ticket is empty when no one can fairly pay for the newcomer, or when
    // the connection closed for it has not ended within half a second. The
    // flood is logged through `log`.
    Ticket admit(const std::string& peer, const std::weak_ptr<Socket>& sock, const LogSink& log) EXCLUDES(mu_);

    // Logs which addresses lost connections since the last such line, once
    // `log_every` has passed; the accept loop calls it on every wake-up so
    // that the end of a flood is said too.
    void log_cuts(const LogSink& log) EXCLUDES(mu_);

    // Connections holding a ticket now, closed ones whose threads have not
    // yet ended included.
    std::size_t open_connections() EXCLUDES(mu_);

    // The limits of the process.
    static const std::shared_ptr<IntakeLimits>& shared();

private:
    enum class State { handshake, session, cut };
    struct Entry {
        std::string peer;
        std::string group;
        std::weak_ptr<Socket> sock;
        State state = State::handshake;
        std::string device;                // once a session
        std::condition_variable_any woken;  // a pause() ends early when cut
    };
    using Entries = std::map<std::uint64_t, Entry>;  // in order of arrival: the first is the oldest

    IntakeLimits(IntakeCaps caps, Env& env) : caps_(caps), env_(env) {}

    bool start_session(std::uint64_t id, const std::string& device, const LogSink& log) EXCLUDES(mu_);
    bool pause(std::uint64_t id, std::chrono::milliseconds time) EXCLUDES(mu_);
    void release(std::uint64_t id) EXCLUDES(mu_);
    Entries::iterator oldest_handshake_of(const std::string& group) REQUIRES(mu_);
    Entries::iterator handshake_to_cut(const std::string& newcomer_group) REQUIRES(mu_);
    Entries::iterator session_to_cut() REQUIRES(mu_);
    void cut(Entries::iterator it) REQUIRES(mu_);
    void leave_state(Entry& e) REQUIRES(mu_);
    std::string take_cuts_line() REQUIRES(mu_);
    bool due_to_log(const std::string& key) REQUIRES(mu_);

    const IntakeCaps caps_;
    Env& env_;
    Mutex mu_;
    std::condition_variable_any ended_;  // a connection gave its ticket back
    std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
    Entries entries_ GUARDED_BY(mu_);
    std::size_t handshakes_ GUARDED_BY(mu_) = 0;
    std::size_t ending_ GUARDED_BY(mu_) = 0;  // cut, their threads not yet ended
    std::map<std::string, std::size_t> per_group_ GUARDED_BY(mu_);   // handshakes
    std::map<std::string, std::size_t> per_device_ GUARDED_BY(mu_);  // sessions
    std::map<std::string, std::size_t> cuts_ GUARDED_BY(mu_);        // by group, since the last line
    std::size_t cuts_elsewhere_ GUARDED_BY(mu_) = 0;                  // from groups past the map's bound
    std::optional<SteadyTime> cuts_logged_ GUARDED_BY(mu_);
    std::map<std::string, SteadyTime> logged_ GUARDED_BY(mu_);
};

}  // namespace drisk
