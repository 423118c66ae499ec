/*
 * Rereads stored files through the store's verify() and turns each verdict into counts and log
 * lines. run() completes the index after a delay, then takes batches of due entries until stopped;
 * pass() does the same completion and then goes once through the indexed entries, returning the
 * tally. Both reach the files through verify_one(), which hands before_read() to the store as its
 * block callback, so pacing and stopping happen between blocks. A stop travels as a Stopped
 * exception, which run() and pass() catch and complete() lets through to its caller.
 */
#include "service/index_scrub.h"

#include "service/errors.h"
#include "service/log_text.h"
#include "service/protocol.h"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace drisk {

namespace {

constexpr std::size_t DUE_BATCH = 64;
constexpr std::size_t RANGE_BATCH = 256;
// With nothing due, the loop still looks this often for problems of the
// index and for findings of another process (--verify).
constexpr auto IDLE_LOOK = std::chrono::minutes(10);

// The idle I/O class for the calling thread: the disk serves the scrub only
// when nothing else wants it.
void read_idly() {
    // Defined here because glibc has no wrapper or constants for this call. The class sits above
    // the low 13 bits, so idle is 3 << 13 = 24576; id 0 with the process selector means the
    // calling thread.
    constexpr int IOPRIO_WHO_PROCESS = 1;
    constexpr int IOPRIO_CLASS_IDLE = 3;
    constexpr int IOPRIO_CLASS_SHIFT = 13;
    ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
}

// Local time of the machine, to the minute: 16 characters, well within the buffer.
std::string stored_time_text(std::int64_t s) {
    const auto t = static_cast<std::time_t>(s);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return "at an unknown time";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

}  // namespace

namespace {
constexpr std::string_view OLD_COPY_TAIL = " An old copy cannot be sent again; it is kept as it is.";
constexpr std::string_view MISSING_TAIL = " The phone sends it again at its next backup if it still has it.";
constexpr std::string_view DAMAGED_TAIL =
    " It is kept as it is, and the phone sends it again at its next backup if it still has it.";
}  // namespace

// The damage text comes without a closing full stop, since the format adds one; the tails bring
// their own leading space.
std::string finding_line(const std::string& path, const std::string& damage, std::int64_t stored_at, bool missing) {
    const std::string shown = log_text(path);
    const std::string what = fmt::format("{} (stored {}) is {}: {}.", shown, stored_time_text(stored_at),
                                         missing ? "missing" : "damaged", damage);
    if (is_version_path(path)) return what + std::string(OLD_COPY_TAIL);
    return what + std::string(missing ? MISSING_TAIL : DAMAGED_TAIL);
}

Scrub::Scrub(std::shared_ptr<BackupStore> store, ScrubSettings settings, LogSink log, Env& env)
    : store_(std::move(store)), settings_(settings), log_(std::move(log)), env_(env) {}

// The flag is set under the lock that wait() tests it under, so a waiter cannot miss the wake-up
// between its test and its sleep. It is never cleared: a stopped Scrub stays stopped.
void Scrub::stop() {
    {
        MutexLock lk(mu_);
        stop_ = true;
    }
    wake_.notify_all();
}

bool Scrub::stopping() const {
    MutexLock lk(mu_);
    return stop_;
}

// The deadline is fixed once, so an early wake-up goes back to waiting for the remainder only.
// Returns early on a stop without saying so; callers test stopping() afterwards.
void Scrub::wait(std::chrono::nanoseconds d) {
    const SteadyTime until = env_.steady() + d;
    MutexLock lk(mu_);
    while (!stop_ && env_.wait_until(wake_, mu_, until)) {
    }
}

std::int64_t Scrub::wall_s() const {
    return env_.wall_s();
}

// Runs on the reading thread and keeps next_read_ without the lock, so paced reads of one Scrub
// must not run on two threads at once. Unpaced reads ignore both uploads and budget, but still
// stop.
void Scrub::before_read(std::size_t bytes, bool paced) {
    // Phones come first: their uploads write to the same disk.
    while (paced && store_->uploads_in_progress() > 0) {
        if (stopping()) throw Stopped{};
        wait(PAUSE_STEP);
    }
    if (stopping()) throw Stopped{};
    if (!paced || settings_.bytes_per_second == 0) return;
    const auto now = env_.steady();
    // Time spent idle or paused earns no credit; otherwise a long pause would be followed by a
    // burst at full speed.
    if (next_read_ < now) next_read_ = now;
    if (next_read_ > now) wait(next_read_ - now);
    if (stopping()) throw Stopped{};
    // Each block is charged to the one after it: 1 MB at 10 MB per second moves the next read 100
    // ms on.
    next_read_ += std::chrono::nanoseconds(bytes * 1'000'000'000 / settings_.bytes_per_second);
}

// A Stopped thrown in the callback passes through the handler below, which takes only
// StorageError. An unreadable file is counted and logged, and the caller goes on to the next.
void Scrub::verify_one(const std::string& path, bool paced, VerifyTally& tally,
                       const std::function<void(std::size_t)>& reading) {
    ++tally.files;
    VerifyResult r;
    try {
        r = store_->verify(
            path,
            [&](std::size_t n) {
                before_read(n, paced);
                if (reading) reading(n);
            },
            wall_s());
    } catch (const StorageError& e) {
        if (stopping()) throw Stopped{};  // the index closes as the process ends
        ++tally.failed;
        log_("warn", fmt::format("Could not read {} to check it: {}", log_text(path), e.what()));
        return;
    }
    if (r.before) tally.bytes += static_cast<std::uint64_t>(r.before->size);
    switch (r.verdict) {
        case Verdict::intact: ++tally.intact; break;
        case Verdict::indexed: ++tally.indexed; break;
        case Verdict::skipped: ++tally.skipped; break;
        case Verdict::damaged:
        case Verdict::missing: {
            const bool missing = r.verdict == Verdict::missing;
            ++(missing ? tally.missing : tally.damaged);
            // Said once, when found; the faces list it for as long as it lasts.
            if (r.before && r.before->state == FileState::intact) {
                // Only the change from intact is logged; a file already known as damaged or
                // missing is counted again in silence.
                log_(LOG_DAMAGE, finding_line(path, r.damage, r.before->stored_at, missing));
            }
            break;
        }
    }
}

void Scrub::complete(const std::string& device, VerifyTally& tally, bool paced) {
    const auto index = store_->index();
    if (!index) return;
    // Taken before the walk, so that only a loss known by then is reported as resolved at the end.
    const std::optional<std::int64_t> lost = index->lost_tail_since();
    // The closing slash keeps device "a1" from matching the files of "a10".
    const std::string mine = device.empty() ? "" : device + "/";
    const std::string my_versions = device.empty() ? "" : fmt::format("{}/{}/", VERSIONS_DIR, device);
    // Collected first and read after the walk, so slow, paced reads do not hold the walk open.
    std::vector<std::string> behind;
    store_->walk_stored([&](const std::string& path) {
        if (!mine.empty() && !path.starts_with(mine) && !path.starts_with(my_versions)) return;
        if (store_->index_behind(path)) behind.push_back(path);
    });
    for (const std::string& path : behind) {
        if (stopping()) throw Stopped{};
        verify_one(path, paced, tally);
    }
    // Every change that a lost tail may hide was looked at just now.
    if (lost && device.empty()) index->tail_resolved(*lost);
}

// Throws StorageError without an index. A stop is not an error here: the tally so far is returned,
// so its counts may fall short of the whole.
VerifyTally Scrub::pass(const std::string& device, bool paced, const std::function<void(const VerifyTally&)>& progress) {
    VerifyTally tally;
    const auto index = store_->index();
    if (!index) throw StorageError(store_->index_problem().empty() ? "the digest index is off" : store_->index_problem());
    try {
        // Only the indexed and failed counts are carried over; the loop below reads the indexed
        // files itself, and adding the rest would count them twice.
        VerifyTally found;
        complete(device, found, paced);
        tally.indexed = found.indexed;
        tally.failed = found.failed;
        index->flush();
        std::vector<std::string> prefixes;
        if (device.empty()) {
            // One empty prefix stands for the whole index.
            prefixes.emplace_back();
        } else {
            prefixes = {device + "/", fmt::format("{}/{}/", VERSIONS_DIR, device)};
        }
        for (const std::string& prefix : prefixes) tally.bytes_total += index->totals(prefix).second;
        for (const std::string& prefix : prefixes) {
            // The last path of a batch is the cursor for the next: 600 entries come as 256, 256
            // and 88, and an empty batch ends the loop.
            std::string after;
            for (;;) {
                const std::vector<IndexEntry> entries = index->range(prefix, after, RANGE_BATCH);
                if (entries.empty()) break;
                for (const IndexEntry& e : entries) {
                    VerifyTally one;
                    std::uint64_t read = 0;
                    // Called before a block is read, so it reports the bytes of earlier blocks
                    // only: with 10 MB done and blocks of 4 MB, it shows 10, then 14. The sum goes
                    // into a copy, because the file's full size is added to the tally once it is
                    // finished.
                    const auto reading = [&](std::size_t n) {
                        if (!progress) return;
                        VerifyTally now = tally;
                        now.bytes += read;
                        read += n;
                        progress(now);
                    };
                    verify_one(e.path, paced, one, reading);
                    tally.files += one.files;
                    tally.bytes += one.bytes;
                    // A file indexed afresh during this loop counts as intact, which leaves the
                    // indexed count to the completion alone.
                    tally.intact += one.intact + one.indexed;
                    tally.damaged += one.damaged;
                    tally.missing += one.missing;
                    tally.skipped += one.skipped;
                    tally.failed += one.failed;
                    if (progress) progress(tally);
                }
                after = entries.back().path;
            }
        }
        index->flush();
    } catch (const Stopped&) {
    }
    return tally;
}

void Scrub::say_problems() {
    const auto index = store_->index();
    if (!index) return;
    if (std::string p = index->take_problem(); !p.empty()) {
        log_("warn", fmt::format("The digest index could not be written ({}); it is completed from the files at "
                                 "the next start.",
                                 p));
    }
}

// Needs a thread of its own, as the idle I/O class set here stays with the thread after the
// return.
void Scrub::run() {
    const auto index = store_->index();
    if (!index) {
        if (!store_->index_problem().empty()) {
            log_("warn", fmt::format("No digest index: stored files are not checked ({}).", store_->index_problem()));
        }
        return;
    }
    read_idly();
    try {
        // Phones reconnect and the desktop starts up just after a start:
        // the disk is theirs for a while.
        wait(START_DELAY);
        if (stopping()) return;
        VerifyTally found;
        complete("", found, true);
        if (found.indexed > 0) {
            log_("info", fmt::format("Digest index: {} stored {} indexed from the backup folder.", found.indexed,
                                     found.indexed == 1 ? "file" : "files"));
        }
        // Files fall due at half the period, leaving the other half to get through them: 30 days
        // give 1,296,000 seconds, or 15 days. Widened to 64 bits before multiplying.
        const std::int64_t half_period = std::int64_t{settings_.days} * 86400 / 2;
        while (!stopping()) {
            say_problems();
            index->reload_damaged();
            const std::vector<IndexEntry> due = index->due(wall_s() - half_period, DUE_BATCH);
            if (due.empty()) {
                wait(IDLE_LOOK);
                continue;
            }
            VerifyTally tally;
            for (const IndexEntry& e : due) verify_one(e.path, true, tally);
            // Files being changed or unreadable stay due: wait rather than
            // try them again at once.
            if (tally.skipped + tally.failed == tally.files) wait(PAUSE_STEP * 60);
        }
    } catch (const Stopped&) {
    } catch (const StorageError& e) {
        // Failures of single files end in verify_one(), so this one comes from the index or the
        // walk and ends the loop; during a stop it is expected and not logged.
        if (!stopping()) log_("warn", fmt::format("The check of stored files stopped: {}", e.what()));
    }
    // Reports a write problem that arose after the loop's last look.
    say_problems();
}

}  // namespace drisk
