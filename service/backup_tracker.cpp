/*
 * Groups the connections of one device and peer into a backup, adds up their counts and reports
 * the backup when it has ended. open() hands out a Connection, whose calls find their entry in
 * conns_ by id under mu_. When a backup's last connection ends, a detached timer thread waits out
 * the quiet period, in which a new connection may still join, and then decides the backup. Lines
 * and reports are gathered under mu_ but delivered after its release, with emit_mu_ held
 * throughout so that they keep their order. Where both locks are needed, emit_mu_ is taken first.
 */
#include "service/backup_tracker.h"

#include "service/byte_text.h"
#include "service/folder_registry.h"
#include "service/count_text.h"
#include "service/log_text.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

namespace drisk {
namespace fs = std::filesystem;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

// Backup ids are unique in the process, not only per folder: a front end
// keys its notifications by them.
std::atomic<std::uint64_t> next_id{1};

void add(Stats& to, const Stats& s) {
    to.new_files += s.new_files;
    to.changed += s.changed;
    to.same += s.same;
    to.checked += s.checked;
    to.errors += s.errors;
    to.bytes += s.bytes;
}

// Every live tracker of the process, by folder.
FolderRegistry<BackupTracker>& trackers() {
    static auto* r = new FolderRegistry<BackupTracker>;  // never destroyed: service threads may outlive main
    return *r;
}

std::string backup_line(const BackupReport& r) {
    const std::string device = log_text(r.device);
    const std::string duration =
        duration_text(std::chrono::duration_cast<std::chrono::seconds>(r.ended - r.started));
    const Stats& s = r.stats;
    const std::string totals =
        fmt::format("{} new, {} changed, {} identical, {} failed, {} received ({} checked, {})", s.new_files,
                    s.changed, s.same, s.errors, byte_count_text(s.bytes), count_text(s.checked, "file", "files"),
                    count_text(r.connections, "connection", "connections"));
    // Files still owed are named only for a completed backup; one that ended early gives its
    // reason instead, even if files are owed too.
    if (r.completed && r.not_sent > 0) {
        return fmt::format("{}: backup ended with {} not sent, after {}. {}; the next backup sends them.", device,
                           count_text(r.not_sent, "file", "files"), duration, totals);
    }
    if (r.completed) return fmt::format("{}: backup done in {}. {}.", device, duration, totals);
    return fmt::format("{}: backup ended early after {} ({}). {}; the next backup continues from there.", device,
                       duration, r.early_reason, totals);
}

}  // namespace

std::uint64_t path_key(std::string_view path) {
    // FNV-1a: stable, and a collision costs at most one file counted as sent.
    std::uint64_t h = 1469598103934665603ULL;
    for (const char c : path) {
        // Where char is signed, byte 0xC3 would widen to a negative number and flip the upper bits
        // as well; the cast keeps keys the same on every platform.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// The device name is printed as given, so a caller passes it through log_text first, as
// end_connections does.
std::string early_end_line(const std::string& shown_device, const std::string& reason, std::int64_t saved) {
    return fmt::format("{}: connection ended early ({}). {} {} saved; the next backup continues from there.",
                       shown_device, reason, count_text(saved, "file", "files"), saved == 1 ? "was" : "were");
}

// The predicate accepts any tracker found for the folder, so servers of one folder share it; env
// matters only when a new one is made.
std::shared_ptr<BackupTracker> BackupTracker::for_folder(const fs::path& backup_dir, Env& env) {
    return trackers().find_or_make(
        backup_dir, [&env] { return create(env); }, [](const BackupTracker&) { return true; });
}

// The tracker must be owned by a shared_ptr, because open() and _start_timer() call
// shared_from_this().
std::shared_ptr<BackupTracker> BackupTracker::create(Env& env) {
    return std::shared_ptr<BackupTracker>(new BackupTracker(env));
}

BackupTracker::~BackupTracker() = default;

// Zero or less makes _end decide at once. Backups already waiting keep the deadline they were
// given.
void BackupTracker::set_quiet_period(std::chrono::milliseconds quiet) {
    MutexLock lk(mu_);
    quiet_ = quiet;
}

// The connection handle.

BackupTracker::Connection::Connection(Connection&& other) noexcept
    : tracker_(std::move(other.tracker_)), id_(other.id_) {
    other.tracker_.reset();
}

BackupTracker::Connection& BackupTracker::Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The connection held so far must end before it is replaced; otherwise its backup would
        // count it as open for ever and never be decided.
        if (tracker_) end(false, "", "", "connection failed");
        tracker_ = std::move(other.tracker_);
        id_ = other.id_;
        other.tracker_.reset();
    }
    return *this;
}

BackupTracker::Connection::~Connection() {
    if (!tracker_) return;
    try {
        // A handle dropped without end(), for instance by an exception, counts as a failure. The
        // empty line means that the connection logs nothing of its own.
        end(false, "", "", "connection failed");
    } catch (...) {
        // Out of memory while reporting: nothing better to do in a destructor.
    }
}

void BackupTracker::Connection::update(const Stats& stats) {
    if (tracker_) tracker_->_update(id_, stats);
}

void BackupTracker::Connection::needed(const std::vector<std::uint64_t>& keys) {
    if (tracker_ && !keys.empty()) tracker_->_needed(id_, keys);
}

void BackupTracker::Connection::offered(std::uint64_t key) {
    if (tracker_) tracker_->_offered(id_, key);
}

std::string BackupTracker::Connection::cut_reason() const { return tracker_ ? tracker_->_cut_reason(id_) : ""; }

void BackupTracker::Connection::end(bool completed, const std::string& kind, const std::string& line,
                                    const std::string& early_reason) {
    if (!tracker_) return;
    // Emptying the handle first makes a second end(), and the destructor, do nothing; the local
    // reference keeps the tracker alive during the call.
    const auto tracker = std::move(tracker_);
    tracker_.reset();
    tracker->_end(id_, completed, kind, line, early_reason);
}

// The tracker.

BackupTracker::Connection BackupTracker::open(const std::string& device, const std::string& peer, LogSink log,
                                              BackupObserver observer, std::function<void()> cut) {
    MutexLock lk(mu_);
    std::uint64_t backup = 0;
    for (auto& [id, b] : backups_) {
        // A backup in its quiet period, with no open connection, matches too, so a phone that
        // reconnects in time carries on the same backup. A cut one is about to be decided and
        // takes no more.
        if (b.device == device && b.peer == peer && !b.cut) {
            backup = id;
            break;
        }
    }
    if (backup == 0) {
        backup = next_id++;
        Backup& b = backups_[backup];
        b.device = device;
        b.peer = peer;
        b.log = log;
        // Log and observer are those of the connection that begins the backup; an observer passed
        // by one that joins later is not used.
        b.observer = std::move(observer);
        b.started = env_.wall_time();
    }
    Backup& b = backups_[backup];
    ++b.open;
    ++b.connections;
    const std::uint64_t conn = next_id++;
    conns_[conn] = Conn{backup, {}, device, peer, std::move(log), std::move(cut), {}};
    return Connection(shared_from_this(), conn);
}

void BackupTracker::_update(std::uint64_t conn, const Stats& stats) {
    MutexLock lk(mu_);
    // The counts are the connection's totals so far and replace the earlier ones; adding them
    // would count files twice.
    if (auto it = conns_.find(conn); it != conns_.end()) it->second.stats = stats;
}

void BackupTracker::_needed(std::uint64_t conn, const std::vector<std::uint64_t>& keys) {
    MutexLock lk(mu_);
    const auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    // at() finds the backup as long as the connection is listed: a backup is erased only once none
    // of its connections is left in conns_.
    Backup& b = backups_.at(it->second.backup);
    for (const std::uint64_t key : keys) {
        // The cap bounds the memory of a huge backup; keys beyond it are only counted. With 5 keys
        // left in the set and 2 counted beyond it, _report gives 7 not sent.
        if (b.owed.size() < MAX_OWED_TRACKED) {
            b.owed.insert(key);
        } else if (!b.owed.contains(key)) {
            ++b.owed_uncounted;
        }
    }
}

void BackupTracker::_offered(std::uint64_t conn, std::uint64_t key) {
    MutexLock lk(mu_);
    const auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    // The owed keys belong to the backup, so a file asked for on one connection may be offered on
    // another. Erasing a key that is not there does nothing.
    backups_.at(it->second.backup).owed.erase(key);
}

std::string BackupTracker::_cut_reason(std::uint64_t conn) const {
    MutexLock lk(mu_);
    const auto it = conns_.find(conn);
    return it == conns_.end() ? std::string() : it->second.cut_reason;
}

Stats BackupTracker::_totals(std::uint64_t id, const Backup& b) const {
    // Ended connections are summed in ended_stats, live ones are still in conns_, and none may be
    // in both: 10 new files from ended ones and 3 from a live one make 13.
    Stats total = b.ended_stats;
    for (const auto& [_, c] : conns_) {
        if (c.backup == id) add(total, c.stats);
    }
    return total;
}

BackupReport BackupTracker::_report(std::uint64_t id, const Backup& b, bool decided) const {
    BackupReport r;
    r.id = id;
    r.device = b.device;
    r.peer = b.peer;
    r.decided = decided;
    r.completed = b.completed;
    r.not_sent = static_cast<std::int64_t>(b.owed.size()) + b.owed_uncounted;
    r.early_reason = b.early_reason;
    r.stats = _totals(id, b);
    r.connections = b.connections;
    r.started = b.started;
    // This is when the last connection ended, not when the backup was decided, so the quiet period
    // does not lengthen the reported duration.
    r.ended = b.ended;
    return r;
}

// Needs mu_ held. It erases the backup, so callers collect ids before they call it instead of
// calling it while they iterate over backups_, and use no reference to the backup afterwards.
void BackupTracker::_decide(std::uint64_t id, std::vector<Emission>& out) {
    const auto it = backups_.find(id);
    if (it == backups_.end()) return;
    Emission e;
    e.report = _report(id, it->second, true);
    e.log = it->second.log;
    e.kind = e.report.completed && e.report.not_sent == 0 ? "ok" : "warn";
    e.line = backup_line(e.report);
    e.observer = it->second.observer;
    e.tell = true;
    out.push_back(std::move(e));
    backups_.erase(it);
}

void BackupTracker::_end(std::uint64_t conn, bool completed, const std::string& kind, const std::string& line,
                         const std::string& early_reason) {
    std::vector<Emission> out;
    // Held from the state change until the lines are out, so that another thread's later change
    // cannot be logged before this one.
    MutexLock emitting(emit_mu_);
    {
        MutexLock lk(mu_);
        const auto it = conns_.find(conn);
        // Already ended by end_connections, which logged it: nothing more.
        if (it == conns_.end()) return;
        Conn c = std::move(it->second);
        conns_.erase(it);
        // end_connections may be waiting for conns_ to become empty.
        changed_.notify_all();
        if (!line.empty()) out.push_back(Emission{c.log, kind, line, {}, {}, false});

        Backup& b = backups_.at(c.backup);
        add(b.ended_stats, c.stats);
        --b.open;
        b.ended = env_.wall_time();
        // The first failure sets the reason for good: later failures do not replace it, and a
        // later connection that completes does not clear it.
        if (!completed && b.completed) {
            b.completed = false;
            b.early_reason = early_reason;
        }
        if (b.open == 0) {
            // With no server running nothing can join; a cut backup waits
            // for nothing either.
            if (servers_ == 0 || b.cut || quiet_.count() <= 0) {
                _decide(c.backup, out);
            } else {
                // The observer hears of the backup now, with decided false, and again under the
                // same id once it is decided. No line is logged for this first report.
                out.push_back(Emission{b.log, "", "", b.observer, _report(c.backup, b, false), true});
                b.quiet_until = env_.steady() + quiet_;
                _start_timer();
                if (!timer_running_) _decide(c.backup, out);  // no timer thread: decide now rather than never
            }
        }
    }
    _emit(out);
}

void BackupTracker::_start_timer() {
    // A timer that already runs may be asleep until another deadline; waking it makes it look for
    // the earliest one again.
    changed_.notify_all();
    if (timer_running_) return;
    try {
        // The thread holds the tracker until no backup waits any more.
        std::thread([self = shared_from_this()] { self->_timer_loop(); }).detach();
        // The new thread first needs mu_, which the caller still holds, so it cannot clear this
        // flag before it is set here.
        timer_running_ = true;
    } catch (const std::system_error&) {
        // The caller decides at once instead.
    }
}

void BackupTracker::_timer_loop() {
    for (;;) {
        {
            MutexLock lk(mu_);
            for (;;) {
                std::optional<steady_clock::time_point> next;
                for (const auto& [_, b] : backups_) {
                    // Only backups without open connections have a deadline that counts; one that
                    // was joined again drops out here.
                    if (b.open == 0 && (!next || b.quiet_until < *next)) next = b.quiet_until;
                }
                if (!next) {
                    // Cleared under the same lock under which _end reads it, so a backup that
                    // starts to wait after this gets a new thread.
                    timer_running_ = false;
                    return;
                }
                if (*next <= env_.steady()) break;
                env_.wait_until(changed_, mu_, *next);
            }
        }
        std::vector<Emission> out;
        {
            // mu_ was released first, since taking emit_mu_ while holding it could deadlock with
            // _end. A connection may have joined in between, so the due backups are looked up
            // afresh, and there may be none.
            MutexLock emitting(emit_mu_);
            {
                MutexLock lk(mu_);
                std::vector<std::uint64_t> due;
                const auto now = env_.steady();
                for (const auto& [id, b] : backups_) {
                    if (b.open == 0 && b.quiet_until <= now) due.push_back(id);
                }
                for (const std::uint64_t id : due) _decide(id, out);
            }
            _emit(out);
        }
    }
}

// Runs with emit_mu_ held and mu_ free: an observer may call in_progress(), but must not end a
// connection, which would wait for emit_mu_. A std::exception from an observer becomes a log line,
// and the remaining emissions still go out.
void BackupTracker::_emit(std::vector<Emission>& out) {
    for (Emission& e : out) {
        // Told first: once a backup's line shows, it is recorded.
        if (e.tell && e.observer) {
            try {
                e.observer(e.report);
            } catch (const std::exception& ex) {
                if (e.log) {
                    e.log("bad", fmt::format("{}: could not record the backup ({}).", log_text(e.report.device),
                                             ex.what()));
                }
            }
        }
        if (!e.line.empty() && e.log) e.log(e.kind, e.line);
    }
}

std::vector<BackupProgress> BackupTracker::in_progress() const {
    MutexLock lk(mu_);
    std::vector<BackupProgress> out;
    out.reserve(backups_.size());
    for (const auto& [id, b] : backups_) {
        out.push_back(BackupProgress{b.device, b.peer, b.started, _totals(id, b), b.open});
    }
    return out;
}

void BackupTracker::server_started() {
    MutexLock lk(mu_);
    ++servers_;
}

void BackupTracker::server_stopped() {
    std::vector<Emission> out;
    MutexLock emitting(emit_mu_);
    {
        MutexLock lk(mu_);
        if (servers_ > 0) --servers_;
        // Once the last server has stopped, waiting backups are decided now. Those with open
        // connections are left to _end, which then decides without a quiet period.
        if (servers_ == 0) {
            std::vector<std::uint64_t> quiet;
            for (const auto& [id, b] : backups_) {
                if (b.open == 0) quiet.push_back(id);
            }
            for (const std::uint64_t id : quiet) _decide(id, out);
        }
        changed_.notify_all();
    }
    _emit(out);
}

void BackupTracker::end_connections(const std::string& reason, std::chrono::milliseconds wait) {
    {
        MutexLock lk(mu_);
        for (auto& [_, c] : conns_) {
            // A connection that was already cut keeps its first reason and is not cut again.
            if (!c.cut_reason.empty()) continue;
            c.cut_reason = reason;
            backups_.at(c.backup).cut = true;
            // Called with mu_ held, so the callback must only wake or close its connection and not
            // call back into the tracker.
            if (c.cut) c.cut();
        }
        // Each connection ends by itself and logs its own line, unless it
        // is stuck (in a disk write, say) past the wait.
        const auto until = env_.steady() + wait;
        while (!conns_.empty() && env_.steady() < until) env_.wait_until(changed_, mu_, until);
    }
    std::vector<Emission> out;
    MutexLock emitting(emit_mu_);
    {
        MutexLock lk(mu_);
        for (auto& [_, c] : conns_) {
            Backup& b = backups_.at(c.backup);
            // Whatever is left is ended on its behalf; when its own end() comes later, _end finds
            // no entry and logs nothing. With 4 new and 2 changed files the line says 6 saved.
            out.push_back(Emission{c.log, "warn",
                                   early_end_line(log_text(c.device), reason, c.stats.new_files + c.stats.changed),
                                   {}, {}, false});
            add(b.ended_stats, c.stats);
            --b.open;
            b.ended = env_.wall_time();
            if (b.completed) {
                b.completed = false;
                b.early_reason = reason;
            }
        }
        // Must come before the decisions: these counts were just added to ended_stats, and _totals
        // would add them a second time.
        conns_.clear();
        std::vector<std::uint64_t> all;
        for (const auto& [id, _] : backups_) all.push_back(id);
        for (const std::uint64_t id : all) _decide(id, out);
        changed_.notify_all();
    }
    _emit(out);
}

void end_all_connections(const std::string& reason, std::chrono::milliseconds wait) {
    // The trackers are handled one after another, each with the full wait: two folders with stuck
    // connections and a wait of 3 s can take 6 s.
    for (const auto& t : trackers().live()) t->end_connections(reason, wait);
}

}  // namespace drisk
