#pragma once
// The network service: a TCP listener and a UDP discovery socket on one port.
//
// Threads: the caller (a front end) constructs, calls start() and stop().
// start() runs the accept loop and the discovery loop on background threads;
// each admitted connection gets a detached thread of its own. No service
// thread keeps the process alive.
//
// Lifetime: a BackupServer must be owned by a std::shared_ptr (see create()).
// Every service thread holds a reference, so the object outlives a front end
// that drops it while connections are still running; stop() ends the loops,
// connections finish on their own.
//
// Shared state: backup_dir, port and name never change after construction;
// the access code may be replaced (set_code) while connection threads read it
// and is guarded by a lock; the running flag is atomic. The log sink is called
// from every service thread and must be thread-safe.
#include "log_sink.h"
#include "path_locks.h"
#include "socket.h"
#include "stats.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace drisk {

class Wire;

class BackupServer : public std::enable_shared_from_this<BackupServer> {
public:
    // Stores the values; backup_dir gets "~" expanded and is made absolute.
    // Opens nothing.
    static std::shared_ptr<BackupServer> create(const std::string& backup_dir, std::int64_t port, std::string code,
                                                std::string name, LogSink log);
    ~BackupServer();

    BackupServer(const BackupServer&) = delete;
    BackupServer& operator=(const BackupServer&) = delete;

    // Creates the backup folder, binds TCP (and UDP, if free) and starts both
    // loops. Throws std::runtime_error with the system's text if the folder
    // cannot be created or the TCP port cannot be bound; then not running.
    void start();

    // Clears the running flag, waits at most 2 s for each loop, closes the
    // sockets and logs "Server stopped.". Admitted connections carry on.
    void stop();

    bool running() const { return running_.load(); }
    std::int64_t port() const { return port_; }
    const std::filesystem::path& backup_dir() const { return backup_dir_; }
    const std::string& name() const { return name_; }

    // Runs one connection on the calling thread until it ends, then closes
    // the socket. The accept loop calls it on a thread per connection; the
    // fuzzer calls it directly on one end of a socket pair.
    void serve(Socket sock, const std::string& peer) { _serve(std::move(sock), peer); }

    // Safe against connection threads reading the code at their start.
    std::string code() const;
    void set_code(std::string code);

private:
    BackupServer(std::filesystem::path backup_dir, std::int64_t port, std::string code, std::string name, LogSink log);

    void _accept_loop(int listener);
    void _discovery_loop(int udp);
    void _serve(Socket sock, const std::string& peer);
    void _command_loop(Wire& w, const std::string& device, Stats& stats);
    void _check(Wire& w, const std::filesystem::path& dev_dir, Stats& stats);
    void _put(Wire& w, const std::string& device, const std::filesystem::path& dev_dir, Stats& stats);
    void _keep_previous(const std::string& device, const std::vector<std::string>& parts,
                        const std::filesystem::path& dest);
    void _start_loop(void (BackupServer::*loop)(int), int fd);

    const std::filesystem::path backup_dir_;
    const std::int64_t port_;
    const std::string name_;
    const LogSink log_;

    mutable std::mutex code_mu_;
    std::string code_;  // guarded by code_mu_

    std::atomic<bool> running_{false};

    // Touched only by start() and stop(), on the front end's thread.
    Socket tcp_;
    Socket udp_;
    std::vector<std::future<void>> loops_;

    // Serialises uploads to the same target path across connections.
    PathLocks path_locks_;
};

}  // namespace drisk
