#include "client/backup_run.h"

#include "service/thread_annotations.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace drisk::client {
namespace {

// The server's own time-out; its slowest answer (hashing a large stored
// copy before replacing it) stays well inside it.
constexpr auto TIMEOUT = std::chrono::seconds(300);

// A further connection is worth its handshake (and its lines in the server's
// log) only for this much work: a few small files go over one connection.
constexpr std::size_t FILES_PER_CONNECTION = 8;
constexpr std::int64_t BYTES_PER_CONNECTION = 64 * 1048576;

// Check batches are smaller than the protocol's 5000, so that checking keeps
// pace with the walk and little is left to check once the walk ends; a few
// connections keep the server's status calls going.
constexpr std::size_t CHECK_BATCH = 1000;
constexpr std::size_t CHECK_CONNECTIONS = 4;
static_assert(CHECK_BATCH <= CHECK_BATCH_MAX);

std::size_t connections_for(std::size_t jobs, std::size_t files, std::int64_t bytes) {
    const std::size_t by_files = (files + FILES_PER_CONNECTION - 1) / FILES_PER_CONNECTION;
    const auto by_bytes = static_cast<std::size_t>((bytes + BYTES_PER_CONNECTION - 1) / BYTES_PER_CONNECTION);
    return std::min({jobs, files, std::max(by_files, by_bytes)});
}

// Numbers of the files to send, handed out to the connections. A file whose
// connection broke is handed out once more, to another connection.
class WorkQueue {
public:
    explicit WorkQueue(std::vector<std::size_t> items) : items_(items.begin(), items.end()) {}

    std::optional<std::size_t> take() EXCLUDES(mu_) {
        MutexLock lk(mu_);
        if (items_.empty()) return std::nullopt;
        const std::size_t item = items_.front();
        items_.pop_front();
        return item;
    }

    // Returns false when the item already had its second chance.
    bool give_back(std::size_t item) EXCLUDES(mu_) {
        MutexLock lk(mu_);
        if (!retried_.insert(item).second) return false;
        items_.push_front(item);
        return true;
    }

    std::vector<std::size_t> rest() EXCLUDES(mu_) {
        MutexLock lk(mu_);
        return {items_.begin(), items_.end()};
    }

private:
    Mutex mu_;
    std::deque<std::size_t> items_ GUARDED_BY(mu_);
    std::set<std::size_t> retried_ GUARDED_BY(mu_);
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct Sent {
    Outcome outcome = Outcome::failed;
    std::string reason;
    bool torn = false;  // the file changed while it was read
};

std::string os_text(int err) { return std::strerror(err); }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Sends one file: open it first (a file that cannot be opened is not
// announced at all), announce it with its current size and time, stream it
// in chunks of at most 1 MiB while hashing, and end with the digest of what
// was actually sent. A read error after the go-ahead aborts the upload with a
// negative chunk length. Only the socket failing throws (ClientError).
Sent upload_one(PhoneClient& phone, const LocalFile& f, std::vector<char>& buf, Progress& progress) {
    Fd fd(::open(f.local.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ENOENT) return {Outcome::failed, "it disappeared before it could be sent"};
        if (err == ELOOP) return {Outcome::failed, "it was replaced by a link before it could be sent"};
        return {Outcome::failed, "cannot read it: " + os_text(err)};
    }
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) return {Outcome::failed, "cannot read it: " + os_text(errno)};
    if (!S_ISREG(before.st_mode)) return {Outcome::failed, "it is no longer a regular file"};
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    if (auto refused = phone.announce(f.device_path, before.st_size,
                                      mtime_ms_of(before.st_mtim.tv_sec, before.st_mtim.tv_nsec))) {
        return {Outcome::failed, refused->reason};
    }
    Sha256Stream hash;
    std::int64_t sent = 0;
    int read_error = 0;
    // At most the size announced: a file that grows while it is read ends
    // where it ended when it was opened.
    while (sent < before.st_size) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), before.st_size - sent));
        const ssize_t n = ::read(fd.get(), buf.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read_error = errno;
            break;
        }
        if (n == 0) break;  // it shrank meanwhile
        hash.update(buf.data(), static_cast<std::size_t>(n));
        phone.send_chunk(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        sent += n;
        progress.sent_bytes(n);
    }
    if (read_error != 0) {
        phone.send_chunk_length(-1);
        phone.read_put_result();  // the server's refusal; ours is more precise
        return {Outcome::failed, "cannot read it: " + os_text(read_error) + "; the upload was abandoned"};
    }
    phone.finish_content(hash.finish());
    const PutResult r = phone.read_put_result();

    struct stat after {};
    const bool torn = ::fstat(fd.get(), &after) != 0 || sent != before.st_size || after.st_size != before.st_size ||
                      !same_time(after.st_mtim, before.st_mtim) || !same_time(after.st_ctim, before.st_ctim);
    switch (r.status) {
        case PutStatus::stored_new:
            return {Outcome::stored_new, {}, torn};
        case PutStatus::changed:
            return {Outcome::changed, {}, torn};
        case PutStatus::same:
            return {Outcome::same, {}, torn};
        default:
            return {Outcome::failed, r.reason.empty() ? "the server could not store it" : r.reason};
    }
}

// One check batch: up to 5000 walked files and, once checked, the answers.
struct Batch {
    std::vector<LocalFile> files;
    std::vector<Need> need;  // written by the one worker that checked it
    bool retried = false;    // guarded by the queue's lock
};

// Batches in the order the walk fills them. take() waits for the walk; it
// returns null once the walk is over and nothing is left, or after stop().
class BatchQueue {
public:
    void push(Batch* b) EXCLUDES(mu_) {
        {
            MutexLock lk(mu_);
            items_.push_back(b);
        }
        cv_.notify_one();
    }

    void close() EXCLUDES(mu_) {
        {
            MutexLock lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    void stop() EXCLUDES(mu_) {
        {
            MutexLock lk(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
    }

    Batch* take() EXCLUDES(mu_) {
        MutexLock lk(mu_);
        while (items_.empty() && !closed_ && !stopped_) cv_.wait(mu_);
        if (stopped_ || items_.empty()) return nullptr;
        Batch* b = items_.front();
        items_.pop_front();
        return b;
    }

    // Returns false when the batch already had its second chance.
    bool give_back(Batch* b) EXCLUDES(mu_) {
        {
            MutexLock lk(mu_);
            if (b->retried) return false;
            b->retried = true;
            items_.push_front(b);
        }
        cv_.notify_one();
        return true;
    }

private:
    Mutex mu_;
    std::condition_variable_any cv_;
    std::deque<Batch*> items_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
    bool stopped_ GUARDED_BY(mu_) = false;
};

class Run {
public:
    Run(const RunSettings& settings, Progress& progress)
        : settings_(settings),
          progress_(progress),
          jobs_(static_cast<std::size_t>(std::max(1, settings.jobs))),
          phones_(jobs_) {}

    RunReport go(const std::vector<std::filesystem::path>& folders) {
        // A stop leaves batches unchecked: the checking connections end.
        const std::stop_callback stop_checks(settings_.stop, [this] { queue_.stop(); });
        // The handshake runs while the walk starts; a refused code stops the walk.
        std::thread connecting([this] { open_first(); });
        try {
            report_.walk = walk_folders(
                folders, WalkVisitor{[this](LocalFile&& f) { add(std::move(f)); },
                                     [this](const WalkProblem& p) { progress_.message(p.path + ": " + p.reason); },
                                     [this] {
                                         if (stopping()) report_.walk_cut_short = true;
                                         return first_state() != First::failed && !stopping();
                                     }});
            if (current_ && !current_->files.empty()) push_current();
        } catch (...) {
            // A folder that vanished since it was checked: no thread may outlive us.
            queue_.stop();
            connecting.join();
            for (auto& t : checkers_) t.join();
            throw;
        }
        queue_.close();
        connecting.join();
        for (auto& t : checkers_) t.join();
        if (first_state() == First::failed) {
            MutexLock lk(mu_);
            if (first_refused_) throw ServerRefused(first_error_);
            throw ServerUnreachable(first_error_);
        }
        for (const auto& p : report_.walk.problems) report_.failures.push_back({p.path, p.reason});
        upload_all();
        end_all();
        report_.stopped = stopping();
        return std::move(report_);
    }

private:
    enum class First { pending, ok, failed };

    bool stopping() const { return settings_.stop.stop_requested(); }

    // The address once, then why, then what to check.
    void open_first() {
        const std::string address = settings_.server.host + ":" + std::to_string(settings_.server.port);
        std::string error;
        bool refused = false;
        std::unique_ptr<PhoneClient> p;
        try {
            p = connect();
        } catch (const HandshakeRefused& e) {
            refused = true;
            error = fmt::format("The server at {} refused the connection: {}", address, e.what());
            if (error.find("device name") != std::string::npos) error += " Give one with --name NAME.";
        } catch (const ConnectError& e) {
            error = fmt::format("Cannot reach the server at {}: {}. {}", address, e.reason, UNREACHABLE_HINT);
        } catch (const ClientError& e) {
            error = fmt::format("The handshake with {} failed: {}. {}", address, e.what(), UNREACHABLE_HINT);
        }
        {
            MutexLock lk(mu_);
            phones_[0] = std::move(p);
            first_ = error.empty() ? First::ok : First::failed;
            first_error_ = error;
            first_refused_ = refused;
        }
        first_cv_.notify_all();
        if (!error.empty()) queue_.stop();
    }

    First first_state() EXCLUDES(mu_) {
        MutexLock lk(mu_);
        return first_;
    }

    // Waits for the handshake of the first connection; true when it worked.
    bool first_ok() EXCLUDES(mu_) {
        MutexLock lk(mu_);
        while (first_ == First::pending) first_cv_.wait(mu_);
        return first_ == First::ok;
    }

    std::unique_ptr<PhoneClient> connect() const {
        return std::make_unique<PhoneClient>(settings_.server.host, settings_.server.port, settings_.code,
                                             settings_.device_name, TIMEOUT);
    }

    // The connection of worker i, opened when first needed. Null when it
    // could not be opened (the reason is kept for the report).
    PhoneClient* phone(std::size_t i) {
        if (!phones_[i]) {
            try {
                phones_[i] = connect();
            } catch (const ClientError& e) {
                lost(i, e.what());
            }
        }
        return phones_[i].get();
    }

    void lost(std::size_t i, const std::string& why) {
        phones_[i].reset();
        MutexLock lk(mu_);
        if (report_.connection_problem.empty()) report_.connection_problem = why;
    }

    // On the walking thread: files go into batches, and a full batch is
    // checked at once, by a further connection while there are fewer than
    // `jobs`, CHECK_CONNECTIONS and batches.
    void add(LocalFile&& f) {
        if (!current_) {
            batches_.push_back(std::make_unique<Batch>());
            current_ = batches_.back().get();
            current_->files.reserve(CHECK_BATCH);
        }
        current_->files.push_back(std::move(f));
        progress_.found(1);
        if (current_->files.size() == CHECK_BATCH) push_current();
    }

    void push_current() {
        queue_.push(current_);
        current_ = nullptr;
        if (checkers_.size() < std::min({jobs_, CHECK_CONNECTIONS, batches_.size()})) {
            checkers_.emplace_back([this, w = checkers_.size()] { check_worker(w); });
        }
    }

    void check_worker(std::size_t w) {
        if (!first_ok()) return;
        while (PhoneClient* p = phone(w)) {
            Batch* b = queue_.take();
            if (b == nullptr) return;
            std::vector<CheckEntry> entries;
            entries.reserve(b->files.size());
            for (const auto& f : b->files) entries.push_back({f.device_path, f.size, f.mtime_ms});
            try {
                b->need = p->check(entries);
            } catch (const ClientError& e) {
                queue_.give_back(b);
                lost(w, e.what());
                return;
            }
            progress_.checked(static_cast<std::int64_t>(entries.size()));
            MutexLock lk(mu_);
            report_.checked += static_cast<std::int64_t>(entries.size());
        }
    }

    // Runs `work(i)` on `n` threads at once, worker 0 on this one.
    template <typename Work>
    void in_parallel(std::size_t n, Work work) {
        if (n == 0) return;
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < n; ++i) threads.emplace_back(work, i);
        work(0);
        for (auto& t : threads) t.join();
    }

    void upload_all() {
        std::vector<const LocalFile*> wanted;
        std::int64_t bytes = 0;
        for (const auto& b : batches_) {
            for (std::size_t i = 0; i < b->files.size(); ++i) {
                const LocalFile& f = b->files[i];
                if (b->need.size() != b->files.size()) {
                    if (stopping()) {
                        ++report_.not_sent;
                    } else {
                        ++report_.lost;
                    }
                } else if (b->need[i] == Need::no) {
                    ++report_.unchanged;
                } else if (b->need[i] == Need::yes) {
                    wanted.push_back(&f);
                    bytes += f.size;
                } else {
                    fail(f, "the server does not accept this path (it may be a folder or a link there)", false);
                }
            }
        }
        progress_.begin_upload(static_cast<std::int64_t>(wanted.size()), bytes);
        std::vector<std::size_t> items(wanted.size());
        for (std::size_t i = 0; i < items.size(); ++i) items[i] = i;
        WorkQueue queue(items);
        // A chunk buffer no larger than the largest file: a phone's 200 small
        // files need no zeroed megabyte each connection.
        std::int64_t largest = 1;
        for (const LocalFile* f : wanted) largest = std::max(largest, f->size);
        const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(largest, CHUNK_MAX));
        in_parallel(connections_for(jobs_, wanted.size(), bytes), [&](std::size_t w) {
            std::vector<char> buf(chunk);
            while (!stopping()) {
                PhoneClient* p = phone(w);
                if (p == nullptr) return;
                const auto f = queue.take();
                if (!f) return;
                Sent s;
                try {
                    s = upload_one(*p, *wanted[*f], buf, progress_);
                } catch (const ClientError& e) {
                    if (!queue.give_back(*f)) lost_file();
                    lost(w, e.what());
                    return;
                }
                record(*wanted[*f], s);
            }
        });
        for ([[maybe_unused]] std::size_t f : queue.rest()) {
            if (stopping()) {
                ++report_.not_sent;
            } else {
                lost_file();
            }
        }
    }

    // A file that was to be sent and could not be, as no connection was left.
    void lost_file() {
        progress_.file_done({}, Outcome::failed);
        MutexLock lk(mu_);
        ++report_.lost;
    }

    void record(const LocalFile& f, const Sent& s) {
        if (s.outcome == Outcome::failed) {
            fail(f, s.reason);
            return;
        }
        progress_.file_done(f.device_path, s.outcome);
        MutexLock lk(mu_);
        if (s.outcome == Outcome::stored_new) ++report_.new_files;
        if (s.outcome == Outcome::changed) ++report_.changed;
        if (s.outcome == Outcome::same) ++report_.same;
        if (s.outcome != Outcome::same) report_.bytes += f.size;
        if (s.torn) {
            report_.changed_while_sent.push_back(f.device_path);
            progress_.message(f.device_path + " changed while it was being sent: the stored copy holds what was "
                                              "read, which may mix old and new content. Send it again once it has "
                                              "stopped changing.");
        }
    }

    // `sending`: the file was among those to send, and counts in the progress.
    void fail(const LocalFile& f, const std::string& reason, bool sending = true) {
        if (sending) progress_.file_done(f.device_path, Outcome::failed);
        progress_.message(f.device_path + ": " + reason);
        MutexLock lk(mu_);
        report_.failures.push_back({f.device_path, reason});
    }

    void end_all() {
        for (std::size_t i = 0; i < phones_.size(); ++i) {
            if (!phones_[i]) continue;
            try {
                phones_[i]->end();
            } catch (const ClientError& e) {
                // Every answer was in already; only the farewell was lost.
                lost(i, e.what());
            }
        }
    }

    const RunSettings& settings_;
    Progress& progress_;
    const std::size_t jobs_;
    std::vector<std::unique_ptr<PhoneClient>> phones_;  // slot i belongs to worker i (0: set by open_first)

    // Written by the walking thread only; the batches themselves never move.
    std::vector<std::unique_ptr<Batch>> batches_;
    Batch* current_ = nullptr;
    std::vector<std::thread> checkers_;
    BatchQueue queue_;

    Mutex mu_;
    std::condition_variable_any first_cv_;
    First first_ GUARDED_BY(mu_) = First::pending;
    std::string first_error_ GUARDED_BY(mu_);
    bool first_refused_ GUARDED_BY(mu_) = false;
    RunReport report_;  // guarded by mu_ while workers run; the walk and the end are the calling thread's
};

}  // namespace

RunReport run_backup(const RunSettings& settings, const std::vector<std::filesystem::path>& folders,
                     Progress& progress) {
    return Run(settings, progress).go(folders);
}

}  // namespace drisk::client
