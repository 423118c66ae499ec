#include "backup_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Numbers of batches or files, handed out to the connections. An item whose
// connection broke is handed out once more, to another connection.
class WorkQueue {
public:
    explicit WorkQueue(std::vector<std::size_t> items) : items_(items.begin(), items.end()) {}

    std::optional<std::size_t> take() {
        std::lock_guard lk(mu_);
        if (items_.empty()) return std::nullopt;
        const std::size_t item = items_.front();
        items_.pop_front();
        return item;
    }

    // Returns false when the item already had its second chance.
    bool give_back(std::size_t item) {
        std::lock_guard lk(mu_);
        if (!retried_.insert(item).second) return false;
        items_.push_front(item);
        return true;
    }

    std::vector<std::size_t> rest() {
        std::lock_guard lk(mu_);
        return {items_.begin(), items_.end()};
    }

private:
    std::mutex mu_;
    std::deque<std::size_t> items_;
    std::set<std::size_t> retried_;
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
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(CHUNK_MAX, before.st_size - sent));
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

class Run {
public:
    Run(const RunSettings& settings, const std::vector<LocalFile>& files, Progress& progress)
        : settings_(settings),
          files_(files),
          progress_(progress),
          jobs_(static_cast<std::size_t>(std::max(1, settings.jobs))),
          phones_(jobs_),
          need_(files.size(), Need::invalid),
          answered_(files.size(), 0) {}

    RunReport go() {
        open_first();
        check_all();
        upload_all();
        end_all();
        return std::move(report_);
    }

private:
    void open_first() {
        try {
            phones_[0] = connect();
        } catch (const HandshakeRefused& e) {
            throw RunError(std::string("The server refused the connection: ") + e.what());
        } catch (const ClientError& e) {
            throw RunError(fmt_address() + ": " + e.what());
        }
    }

    std::unique_ptr<PhoneClient> connect() const {
        return std::make_unique<PhoneClient>(settings_.server.host, settings_.server.port, settings_.code,
                                             settings_.device_name, TIMEOUT);
    }

    std::string fmt_address() const { return settings_.server.host + ":" + std::to_string(settings_.server.port); }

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
        std::lock_guard lk(mu_);
        if (report_.connection_problem.empty()) report_.connection_problem = why;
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

    void check_all() {
        const std::size_t batches = (files_.size() + CHECK_BATCH_MAX - 1) / CHECK_BATCH_MAX;
        progress_.begin_check(static_cast<std::int64_t>(files_.size()));
        std::vector<std::size_t> items(batches);
        for (std::size_t b = 0; b < batches; ++b) items[b] = b;
        WorkQueue queue(items);
        in_parallel(std::min(jobs_, batches), [&](std::size_t w) {
            while (PhoneClient* p = phone(w)) {
                const auto b = queue.take();
                if (!b) return;
                const std::size_t first = *b * CHECK_BATCH_MAX;
                const std::size_t last = std::min(files_.size(), first + CHECK_BATCH_MAX);
                std::vector<CheckEntry> entries;
                entries.reserve(last - first);
                for (std::size_t i = first; i < last; ++i) {
                    entries.push_back({files_[i].device_path, files_[i].size, files_[i].mtime_ms});
                }
                try {
                    const auto answers = p->check(entries);
                    for (std::size_t i = first; i < last; ++i) {
                        need_[i] = answers[i - first];
                        answered_[i] = 1;
                    }
                } catch (const ClientError& e) {
                    queue.give_back(*b);
                    lost(w, e.what());
                    return;
                }
                progress_.checked(static_cast<std::int64_t>(last - first));
                std::lock_guard lk(mu_);
                report_.checked += static_cast<std::int64_t>(last - first);
            }
        });
    }

    void upload_all() {
        std::vector<std::size_t> wanted;
        std::int64_t bytes = 0;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (!answered_[i]) {
                fail(i, "not checked: the connection to the server was lost");
            } else if (need_[i] == Need::no) {
                ++report_.unchanged;
            } else if (need_[i] == Need::yes) {
                wanted.push_back(i);
                bytes += files_[i].size;
            } else {
                fail(i, "the server does not accept this path (it may be a folder or a link there)");
            }
        }
        progress_.begin_upload(static_cast<std::int64_t>(wanted.size()), bytes);
        WorkQueue queue(wanted);
        in_parallel(std::min(jobs_, wanted.size()), [&](std::size_t w) {
            std::vector<char> buf(static_cast<std::size_t>(CHUNK_MAX));
            while (PhoneClient* p = phone(w)) {
                const auto f = queue.take();
                if (!f) return;
                Sent s;
                try {
                    s = upload_one(*p, files_[*f], buf, progress_);
                } catch (const ClientError& e) {
                    if (!queue.give_back(*f)) fail(*f, std::string("the connection broke while it was sent: ") + e.what());
                    lost(w, e.what());
                    return;
                }
                record(*f, s);
            }
        });
        for (std::size_t f : queue.rest()) fail(f, "not sent: the connection to the server was lost");
    }

    void record(std::size_t i, const Sent& s) {
        const std::string& path = files_[i].device_path;
        if (s.outcome == Outcome::failed) {
            fail(i, s.reason);
            return;
        }
        progress_.file_done(path, s.outcome);
        std::lock_guard lk(mu_);
        if (s.outcome == Outcome::stored_new) ++report_.new_files;
        if (s.outcome == Outcome::changed) ++report_.changed;
        if (s.outcome == Outcome::same) ++report_.same;
        if (s.outcome != Outcome::same) report_.bytes += files_[i].size;
        if (s.torn) {
            report_.changed_while_sent.push_back(path);
            progress_.message(path + " changed while it was being sent: the stored copy holds what was read, "
                                     "which may mix old and new content. Send it again once it has stopped changing.");
        }
    }

    void fail(std::size_t i, const std::string& reason) {
        progress_.file_done(files_[i].device_path, Outcome::failed);
        progress_.message(files_[i].device_path + ": " + reason);
        std::lock_guard lk(mu_);
        report_.failures.push_back({files_[i].device_path, reason});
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
    const std::vector<LocalFile>& files_;
    Progress& progress_;
    const std::size_t jobs_;
    std::vector<std::unique_ptr<PhoneClient>> phones_;  // slot i belongs to worker i
    // Each batch's entries are written by the one worker that checked it,
    // and read only after the workers are joined.
    std::vector<Need> need_;
    std::vector<std::uint8_t> answered_;
    std::mutex mu_;
    RunReport report_;  // guarded by mu_ while workers run
};

}  // namespace

RunReport run_backup(const RunSettings& settings, const std::vector<LocalFile>& files, Progress& progress) {
    return Run(settings, files, progress).go();
}

}  // namespace drisk::client
