#pragma once
// The running service's control socket: how the window, the tray and
// `drisk-server --status` of the same user reach the one service that runs,
// whichever front end hosts it (the console, or the window running the
// server itself). Never on the network: a Unix stream socket in a folder
// only the user can enter, and every peer's user checked again with
// SO_PEERCRED.
//
// A front end that is to run the service:
//   1. claim_control_socket() before starting the backup server: it throws
//      ControlBusy (with the other process's PID) when a service of this user
//      already runs, so the second start can say so or attach instead;
//   2. builds the BackupServer with a LogFanOut's sink, starts it;
//   3. constructs a ControlServer with the claimed socket, its ControlHost and
//      the fan-out; it serves until destroyed. Calls state_changed() whenever
//      what ControlHost::state() returns has changed (restart, new code).
#include "control/control_protocol.h"
#include "service/socket.h"
#include "service/thread_annotations.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace drisk {

// Another live process of this user holds the socket. `pid` is 0 when it
// has not said yet (it is just starting).
struct ControlBusy : ControlError {
    ControlBusy(std::int64_t holder, const std::string& text) : ControlError(text), pid(holder) {}
    std::int64_t pid;
};

// A claimed, listening control socket. The claim is a lock (flock) on
// "control.lock" beside the socket, held for as long as this object lives:
// the kernel lets go of it when the process dies, so a socket file left by a
// dead process is replaced safely, and two starters racing cannot both bind.
class ControlSocket {
public:
    ControlSocket(ControlSocket&&) noexcept = default;
    ControlSocket& operator=(ControlSocket&&) noexcept = default;
    ~ControlSocket();  // removes the socket file while the lock is still held

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return listener_.get(); }

private:
    friend ControlSocket claim_control_socket(const std::filesystem::path& path);
    friend ControlSocket claim_control_socket();
    ControlSocket() = default;
    std::filesystem::path path_;
    Fd lock_;  // the lock file
    Socket listener_;
};

// Makes the folder (0700; an existing one must be the user's own, not a
// link, and is made private), takes the lock, writes this process's PID
// into the lock file, replaces any old socket file and listens (0600).
// Throws ControlBusy when another process holds the lock, ControlError with
// the system's text when the socket cannot be made.
ControlSocket claim_control_socket(const std::filesystem::path& path);
// The same at control_socket_path(), after making sure that no service holds
// another of control_socket_candidates().
ControlSocket claim_control_socket();

// Serves a claimed socket on one thread of its own until destroyed.
// Limits: CONTROL_MAX_CLIENTS connections, CONTROL_MAX_LINE per request line,
// CONTROL_MAX_QUEUED of unread output per client; past them the offending
// client is told (when it can be) and closed, and nobody else waits.
//
// The host's methods are called on the server's thread; ControlHost::stop()
// and the replies of new_code/change_settings must not destroy this object
// synchronously (the console's stop() raises SIGTERM; the window posts to its
// own thread). The destructor joins the thread, so host methods must never
// wait for the thread that destroys the server.
class ControlServer {
public:
    ControlServer(ControlSocket socket, ControlHost& host, LogFanOut& log);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Subscribers get the new state. Safe from any thread.
    void state_changed();
    // Subscribers get a "backup" event: a backup whose connections have all
    // ended, or that has ended (decided). Safe from any thread.
    void backup_reported(const BackupReport& report) EXCLUDES(reports_mu_);
    const std::filesystem::path& path() const { return socket_.path(); }

private:
    void _run();
    void _wake();

    ControlSocket socket_;
    ControlHost& host_;
    LogFanOut& log_;
    Fd wake_;  // an eventfd
    std::atomic<bool> stopping_{false};
    std::atomic<bool> state_dirty_{false};
    Mutex reports_mu_;
    std::vector<nlohmann::json> reports_ GUARDED_BY(reports_mu_);  // events not yet handed to subscribers
    std::thread thread_;
};

}  // namespace drisk
