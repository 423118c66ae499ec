#pragma once
// Backups, as the person at the computer sees them. A phone may back up over
// several connections at once (drisk-send uses eight), and may reconnect
// right after a connection ends. One backup is a phone's connections (same
// device name, same address) that overlap in time, plus any that start
// within the quiet period after the last one ended. Its end is decided when
// the quiet period passes with no connection open, or at once when no server
// of its folder runs any more (nothing can join then).
//
// When a backup's end is decided, the tracker tells the observer and then
// logs one summary line for it (after the connections' own lines), so a
// front end that records the backup has done so when the line shows. It also tells
// the observer each time the backup's last open connection ends, before the
// end is decided, so a front end can show the result without waiting.
//
// One tracker per backup folder in the process (for_folder), shared by every
// server of that folder and by every connection they admit: a server that is
// stopped and started again, and every face that asks for backups in
// progress, see the same backups.
//
// Threads: every method is safe from any thread. Log sinks and observers are
// called on the connection's thread or on the tracker's own timer thread,
// one report at a time per tracker, in the order the events happened.
#include "service/env.h"
#include "service/log_sink.h"
#include "service/stats.h"
#include "service/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace drisk {

// How long a backup waits, with no connection open, for another connection
// of the same phone before its end is decided.
constexpr std::chrono::milliseconds BACKUP_QUIET_PERIOD{5000};

// A backup that has not ended yet.
struct BackupProgress {
    std::string device;  // the cleaned device name, not escaped: escape it (log_text) before showing it
    std::string peer;    // the address its connections come from
    std::chrono::system_clock::time_point started;  // when its first connection's handshake succeeded
    Stats stats;           // so far, over all its connections (errors: files that failed)
    int connections_open = 0;  // 0 during the quiet period
};

// A file's key in the "needed, not sent" tally: a hash of its path.
std::uint64_t path_key(std::string_view path);

// How many needed files a backup remembers one by one; a phone that checks
// more without sending them cannot make the server's memory grow without
// bound (the rest are counted as not sent).
constexpr std::size_t MAX_OWED_TRACKED = 1'000'000;

// What the observer is told about one backup.
struct BackupReport {
    std::uint64_t id = 0;  // unique in the process; the same for every report of one backup
    std::string device;    // the cleaned device name, not escaped
    std::string peer;
    // False: the backup's last open connection just ended and another may
    // still join. True: the backup has ended; no further report of it comes.
    bool decided = false;
    bool completed = false;    // every connection ended with the end command
    // Files the server answered "needed" that no connection of the backup
    // then offered (neither stored nor refused). A completed backup with
    // some is not a complete one: the phone stopped sending early.
    std::int64_t not_sent = 0;
    std::string early_reason;  // why it ended early (the first failure's text); empty when completed
    Stats stats;               // over all its connections
    int connections = 0;       // how many connections it had
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;  // when its last connection ended
};

// Called on a service thread; must be safe to call from any thread. A
// failure it throws is logged, never passed on.
using BackupObserver = std::function<void(const BackupReport&)>;

class BackupTracker : public std::enable_shared_from_this<BackupTracker> {
public:
    // The tracker of this backup folder (an absolute path, as the server
    // holds it), made on first use; it lives while a server, a connection
    // or a pending end holds it. The first to ask decides its clocks and
    // waits (`env`, which must outlive it).
    static std::shared_ptr<BackupTracker> for_folder(const std::filesystem::path& backup_dir,
                                                     Env& env = Env::system());

    // A tracker of no folder, for tests.
    static std::shared_ptr<BackupTracker> create(Env& env = Env::system());

    ~BackupTracker();
    BackupTracker(const BackupTracker&) = delete;
    BackupTracker& operator=(const BackupTracker&) = delete;

    // Tests shorten it; applies to backups that go quiet from now on.
    void set_quiet_period(std::chrono::milliseconds quiet) EXCLUDES(mu_);

    // One connection's part in a backup, held by its session. Moving is
    // allowed; a connection that is dropped without end() ends early.
    class Connection {
    public:
        Connection() = default;  // tracks nothing
        Connection(Connection&& other) noexcept;
        Connection& operator=(Connection&& other) noexcept;
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        ~Connection();

        explicit operator bool() const { return tracker_ != nullptr; }

        // The connection's tally so far; each update replaces the last.
        void update(const Stats& stats);

        // Files (by path_key) the server just answered "needed", and a file
        // the phone then offered, whatever became of it. Any connection of
        // the backup may offer what another one checked.
        void needed(const std::vector<std::uint64_t>& keys);
        void offered(std::uint64_t key);

        // Why the server ended this connection (see end_connections), or
        // empty while it has not.
        std::string cut_reason() const;

        // The connection has ended: logs its own line (kind, text) and then,
        // if it was the backup's last, what the backup's end brings. When
        // completed is false, early_reason says why. Once only.
        void end(bool completed, const std::string& kind, const std::string& line, const std::string& early_reason);

    private:
        friend class BackupTracker;
        Connection(std::shared_ptr<BackupTracker> tracker, std::uint64_t id) : tracker_(std::move(tracker)), id_(id) {}
        std::shared_ptr<BackupTracker> tracker_;
        std::uint64_t id_ = 0;
    };

    // A phone's connection has proved the code and named itself. `log` gets
    // this connection's lines (and the backup's, if it starts one);
    // `observer` (may be empty) hears of the backup if this connection
    // starts it; `cut` (may be empty) makes the connection end soon, from
    // any thread, and must stay callable until end().
    Connection open(const std::string& device, const std::string& peer, LogSink log, BackupObserver observer,
                    std::function<void()> cut) EXCLUDES(mu_);

    // Every backup that has not ended, by device name and address.
    std::vector<BackupProgress> in_progress() const EXCLUDES(mu_);

    // A server of this folder starts or stops. While none runs, no
    // connection can join a backup, so a backup ends as soon as its last
    // connection does; stopping the last server ends the quiet ones at once.
    void server_started() EXCLUDES(mu_);
    void server_stopped() EXCLUDES(emit_mu_, mu_);

    // Ends every open connection because the program is ending: each is cut
    // and given up to `wait` to end by itself and log its own line; the
    // rest are logged as ended early (reason) by the tracker. Every backup
    // then ends early and is reported before this returns. Connections that
    // carry on afterwards are no longer counted.
    void end_connections(const std::string& reason, std::chrono::milliseconds wait) EXCLUDES(emit_mu_, mu_);

private:
    explicit BackupTracker(Env& env) : env_(env) {}
    Env& env_;

    struct Conn {
        std::uint64_t backup = 0;
        Stats stats;
        std::string device, peer;
        LogSink log;
        std::function<void()> cut;
        std::string cut_reason;
    };
    struct Backup {
        std::string device, peer;
        LogSink log;
        BackupObserver observer;
        std::chrono::system_clock::time_point started, ended;
        std::chrono::steady_clock::time_point quiet_until;
        Stats ended_stats;  // the connections that have ended
        int open = 0;
        int connections = 0;
        bool completed = true;
        std::string early_reason;
        bool cut = false;  // a connection of it was ended by the program: no waiting for more
        std::unordered_set<std::uint64_t> owed;  // answered "needed", not offered yet
        std::int64_t owed_uncounted = 0;         // beyond MAX_OWED_TRACKED: never cleared
    };
    // What to log and tell, built under mu_ and emitted after it.
    struct Emission {
        LogSink log;
        std::string kind, line;
        BackupObserver observer;
        BackupReport report;
        bool tell = false;
    };

    void _update(std::uint64_t conn, const Stats& stats) EXCLUDES(mu_);
    void _needed(std::uint64_t conn, const std::vector<std::uint64_t>& keys) EXCLUDES(mu_);
    void _offered(std::uint64_t conn, std::uint64_t key) EXCLUDES(mu_);
    std::string _cut_reason(std::uint64_t conn) const EXCLUDES(mu_);
    void _end(std::uint64_t conn, bool completed, const std::string& kind, const std::string& line,
              const std::string& early_reason) EXCLUDES(emit_mu_, mu_);
    Stats _totals(std::uint64_t id, const Backup& b) const REQUIRES(mu_);
    BackupReport _report(std::uint64_t id, const Backup& b, bool decided) const REQUIRES(mu_);
    // Takes the backup out and makes its summary line and final report.
    void _decide(std::uint64_t id, std::vector<Emission>& out) REQUIRES(mu_);
    void _start_timer() REQUIRES(mu_);
    void _timer_loop() EXCLUDES(emit_mu_, mu_);
    static void _emit(std::vector<Emission>& out);

    // Held while a connection end or a decided end is worked out and
    // reported, so lines and reports leave in the order things happened.
    // Taken before mu_.
    Mutex emit_mu_;
    // Guards the state; never held while logging or telling.
    mutable Mutex mu_;
    std::condition_variable_any changed_;  // a connection ended, a backup went quiet, a server stopped
    std::map<std::uint64_t, Conn> conns_ GUARDED_BY(mu_);
    std::map<std::uint64_t, Backup> backups_ GUARDED_BY(mu_);
    std::chrono::milliseconds quiet_ GUARDED_BY(mu_) = BACKUP_QUIET_PERIOD;
    int servers_ GUARDED_BY(mu_) = 0;
    bool timer_running_ GUARDED_BY(mu_) = false;
};

// How long a program that is ending waits for its cut connections to end by
// themselves.
constexpr std::chrono::milliseconds CONNECTION_END_WAIT{2000};

// Ends the open connections of every backup folder in this process (see
// BackupTracker::end_connections): the program is ending.
void end_all_connections(const std::string& reason = "the server stopped",
                         std::chrono::milliseconds wait = CONNECTION_END_WAIT);

// A connection's early-end line: `shown_device` already escaped.
std::string early_end_line(const std::string& shown_device, const std::string& reason, std::int64_t saved);

}  // namespace drisk
