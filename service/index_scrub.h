#pragma once
// The scrub: every stored file read again in full and compared with the
// digest the index holds for it, gently (the idle I/O class, a budget of
// bytes per second, paused while phones upload), the longest unread first,
// so that it resumes where it stopped after a restart. It first completes
// the index from the files. What it finds is kept in the index and logged.
//
// Threads: run() on a thread of its own; stop() from any thread. pass() and
// complete() on the caller's thread (--verify).
#include "service/log_sink.h"
#include "service/scrub_settings.h"
#include "service/store/backup_store.h"
#include "service/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace drisk {

// What one pass, or the completion of the index, found.
struct VerifyTally {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;  // of the files read
    std::uint64_t intact = 0;
    std::uint64_t damaged = 0;
    std::uint64_t missing = 0;
    std::uint64_t indexed = 0;  // indexed from the file itself
    std::uint64_t skipped = 0;  // being changed: judged next time
    std::uint64_t failed = 0;   // could not be read
    std::uint64_t bytes_total = 0;  // of the whole pass, for a progress bar
};

class Scrub {
public:
    // Its clocks and waits are `env`'s, which must outlive it.
    Scrub(std::shared_ptr<BackupStore> store, ScrubSettings settings, LogSink log, Env& env = Env::system());

    // The service's loop, until stop(): completes the index, then reads
    // what is due at the budget.
    void run();
    void stop();

    // Indexes every file below `device` ("" for all) that the index lacks
    // or holds with another size, time or identity.
    void complete(const std::string& device, VerifyTally& tally, bool paced);
    // Reads every indexed file below `device` ("" for all) now: after the
    // completion, each one once. `paced`: at the budget; `progress` after
    // each file and before each block read (a large file takes a while).
    VerifyTally pass(const std::string& device, bool paced, const std::function<void(const VerifyTally&)>& progress = {});

    // How long the scrub waits before looking again whether phones still upload.
    static constexpr auto PAUSE_STEP = std::chrono::seconds(1);
    // How long the service's scrub waits after the start before it reads.
    static constexpr auto START_DELAY = std::chrono::seconds(60);

private:
    struct Stopped {};
    // Before each block: waits while uploads run, and as long as the budget
    // asks (when paced); throws Stopped once stopped.
    void before_read(std::size_t bytes, bool paced);
    void wait(std::chrono::nanoseconds d) EXCLUDES(mu_);
    std::int64_t wall_s() const;
    bool stopping() const EXCLUDES(mu_);
    // Reads one file and counts and logs what it found; `reading` before
    // each block with its size.
    void verify_one(const std::string& path, bool paced, VerifyTally& tally,
                    const std::function<void(std::size_t)>& reading = {});
    void say_problems();

    const std::shared_ptr<BackupStore> store_;
    const ScrubSettings settings_;
    const LogSink log_;
    Env& env_;
    SteadyTime next_read_{};
    mutable Mutex mu_;
    std::condition_variable_any wake_;
    bool stop_ GUARDED_BY(mu_) = false;
};

// The log's line for a finding, phone text escaped: which phone, which file,
// when it was stored, what differs, and what happens next.
std::string finding_line(const std::string& path, const std::string& damage, std::int64_t stored_at, bool missing);
}  // namespace drisk
