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
#include "service/backup_tracker.h"
#include "service/index_scrub.h"
#include "service/intake_limits.h"
#include "service/log_sink.h"
#include "service/socket.h"
#include "service/store/backup_store.h"
#include "service/store/serving_lock.h"
#include "service/thread_annotations.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace drisk {

// Why start() failed, when a front end can name the setting to change.
// what() is a whole sentence.
struct BackupFolderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct PortBusyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class BackupServer : public std::enable_shared_from_this<BackupServer> {
public:
    // Stores the values; backup_dir gets "~" expanded and is made absolute.
    // Opens nothing. The clocks and disk calls of the server, its store and
    // its scrub are `env`'s, which must outlive them.
    static std::shared_ptr<BackupServer> create(const std::string& backup_dir, std::int64_t port, std::string code,
                                                std::string name, LogSink log, Env& env = Env::system());
    ~BackupServer();

    BackupServer(const BackupServer&) = delete;
    BackupServer& operator=(const BackupServer&) = delete;

    // Opens the backup folder's store (creating the folder), takes the
    // folder's serving lock, binds TCP (and UDP, if free) and starts both
    // loops. Throws FolderBusyError when another process serves the folder,
    // std::runtime_error with the system's text if the folder cannot be
    // opened or the TCP port cannot be bound; then not running.
    void start();

    // Clears the running flag, wakes both loops, waits at most 2 s for each,
    // lets go of the sockets and logs "Server stopped.". Admitted connections
    // carry on; a backup whose connections have all ended is reported now
    // (nothing can join it any more). When the program is ending, call
    // end_all_connections() after it.
    void stop();

    bool running() const { return running_.load(); }
    std::int64_t port() const { return port_; }
    const std::filesystem::path& backup_dir() const { return backup_dir_; }
    const std::string& name() const { return name_; }

    // Where the front end's faces reach this process, written into the
    // folder's lock for finders of another session; call before start().
    void set_contact(std::string contact) { contact_ = std::move(contact); }

    // Told of every backup that connections admitted from the next start
    // on begin (see BackupTracker); call before start().
    void set_backup_observer(BackupObserver observer) { observer_ = std::move(observer); }

    // The backups of this server's folder that have not ended yet, also
    // those of connections that carry on after a stop. Safe from any thread.
    std::vector<BackupProgress> backups_in_progress() const { return tracker_->in_progress(); }
    const std::shared_ptr<BackupTracker>& tracker() const { return tracker_; }

    // The limits its connections count against (by default those of the
    // process, shared by every server); call before start().
    void set_intake_limits(std::shared_ptr<IntakeLimits> limits) { limits_ = std::move(limits); }

    // How the stored files are read again while the server runs; call
    // before start().
    void set_scrub_settings(ScrubSettings settings) { scrub_settings_ = settings; }
    // How the folder's store works, when this server is the first to open
    // it in the process; call before start().
    void set_store_options(StoreOptions options) { store_options_ = options; }
    Env& env() const { return env_; }

    // The backup folder's store while running (else null), so that a check
    // asked for meanwhile reads through the same locks and index as the
    // uploads. Safe from any thread.
    std::shared_ptr<BackupStore> store() const EXCLUDES(store_mu_);

    // Safe against connection threads reading the code at their start.
    std::string code() const EXCLUDES(code_mu_);
    void set_code(std::string code) EXCLUDES(code_mu_);

private:
    BackupServer(std::filesystem::path backup_dir, std::int64_t port, std::string code, std::string name, LogSink log,
                 Env& env);

    // Each loop holds its socket (and the accept loop its store) for as long
    // as it runs; stop() only wakes it.
    void _accept_loop(const std::shared_ptr<Socket>& listener, const std::shared_ptr<BackupStore>& store,
                      const BackupObserver& observer, const std::shared_ptr<IntakeLimits>& limits);
    void _discovery_loop(const std::shared_ptr<Socket>& udp);
    void _start_loop(std::function<void()> body);

    const std::filesystem::path backup_dir_;
    const std::int64_t port_;
    const std::string name_;
    const LogSink log_;
    Env& env_;
    const std::shared_ptr<BackupTracker> tracker_;  // this folder's, shared in the process

    mutable Mutex code_mu_;
    std::string code_ GUARDED_BY(code_mu_);

    std::atomic<bool> running_{false};
    ScrubSettings scrub_settings_;
    StoreOptions store_options_;
    std::shared_ptr<Scrub> scrub_;  // while running
    mutable Mutex store_mu_;
    std::shared_ptr<BackupStore> store_ GUARDED_BY(store_mu_);  // while running

    // Touched only by the front end's thread (start(), stop()); the loops
    // get their own copies.
    BackupObserver observer_;
    bool counted_ = false;  // the tracker counts this server as running
    std::shared_ptr<IntakeLimits> limits_ = IntakeLimits::shared();
    std::string contact_;
    std::shared_ptr<ServingLock> serving_;  // held from start to stop
    std::shared_ptr<Socket> tcp_;
    std::shared_ptr<Socket> udp_;
    // The service's threads from start() on: stop() waits for them to end.
    struct Loops {
        Mutex mu;
        std::condition_variable_any ended;
        std::size_t running GUARDED_BY(mu) = 0;
    };
    std::shared_ptr<Loops> loops_ = std::make_shared<Loops>();
};

}  // namespace drisk
