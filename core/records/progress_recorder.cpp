/*
 * A background loop looks at the server's backups in progress once per interval and hands them to
 * record_progress when they differ from the last list that was written. The constructor starts the
 * thread; the destructor sets stopping_ under mu_, wakes the loop and joins it, so a stop need not
 * wait out the interval.
 */
#include "core/records/progress_recorder.h"

#include "core/records/phone_records.h"

#include <fmt/format.h>

#include <ctime>
#include <vector>

namespace drisk {

namespace {

// Whether two looks at the backups under way would be written alike.
bool same_figures(const std::vector<BackupProgress>& a, const std::vector<BackupProgress>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Stats& x = a[i].stats;
        const Stats& y = b[i].stats;
        if (a[i].device != b[i].device || a[i].started != b[i].started || x.new_files != y.new_files ||
            x.changed != y.changed || x.same != y.same || x.errors != y.errors || x.bytes != y.bytes ||
            x.checked != y.checked)
            return false;
    }
    return true;
}

}  // namespace

ProgressRecorder::ProgressRecorder(std::weak_ptr<BackupServer> server, LogSink log, std::chrono::milliseconds every,
                                   Env& env)
    : log_(std::move(log)), env_(env) {
    // Started in the body, when the members that _run uses (log_, env_, mu_, wake_, stopping_) are
    // already constructed.
    thread_ = std::thread([this, server = std::move(server), every] { _run(server, every); });
}

ProgressRecorder::~ProgressRecorder() {
    {
        MutexLock lk(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ProgressRecorder::_run(std::weak_ptr<BackupServer> weak, std::chrono::milliseconds every) {
    std::vector<BackupProgress> written;
    bool warned = false;
    for (;;) {
        {
            MutexLock lk(mu_);
            // The deadline is fixed once per round, so a spurious wake-up goes back to waiting for
            // the remainder only.
            const auto until = env_.steady() + every;
            while (!stopping_ && env_.steady() < until) env_.wait_until(wake_, mu_, until);
            if (stopping_) return;
        }
        const auto server = weak.lock();
        if (!server) return;
        std::vector<BackupProgress> now = server->backups_in_progress();
        // An idle server equals the empty starting list and causes no write; when the last backup
        // ends, the now empty list differs and replaces what was written.
        if (same_figures(now, written)) continue;
        try {
            const std::string note = record_progress(server->backup_dir(), now, env_.wall_s());
            if (!note.empty()) log_("warn", note);
            // Set only after a successful write, so a failed one is tried again at the next look
            // even if no figure has moved.
            written = std::move(now);
            warned = false;
        } catch (const std::exception& e) {
            // Said once until it works again: the backups go on regardless.
            if (!warned) log_("warn", fmt::format("Backups under way could not be written down: {}", e.what()));
            warned = true;
        }
    }
}

}  // namespace drisk
