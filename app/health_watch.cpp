/*
 * Checks the phones' backups at intervals on an optional background thread and logs the notices
 * that are due. The thread calls check() without holding mu_, which guards stop_.
 */
#include "health_watch.h"

#include "retention.h"

#include <exception>

namespace drisk {

HealthWatch::HealthWatch(Hooks hooks, LogSink log, bool start_thread) : hooks_(std::move(hooks)), log_(std::move(log)) {
    if (start_thread) thread_ = std::thread([this] { _loop(); });
}

HealthWatch::~HealthWatch() {
    {
        // Setting stop_ under the lock keeps the thread from missing the wake-up between testing
        // it and going to sleep.
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HealthWatch::_loop() {
    std::unique_lock lk(mu_);
    // True means stop was requested, so a watch destroyed early ends without a check.
    if (wake_.wait_for(lk, HEALTH_FIRST_CHECK, [this] { return stop_; })) return;
    while (!stop_) {
        lk.unlock();
        try {
            check();
        } catch (const std::exception& e) {
            // An exception leaving the thread function would end the whole process.
            log_("bad", std::string("Could not check the phones' backups: ") + e.what());
        }
        lk.lock();
        wake_.wait_for(lk, HEALTH_CHECK_PERIOD, [this] { return stop_; });
    }
}

void HealthWatch::check() {
    const HealthSettingsReading cfg = read_health_settings(hooks_.settings());
    std::string problems;
    for (const auto& p : cfg.problems) problems += p + "\n";
    // The same problems are logged once; after they clear, a return is logged again.
    if (problems != said_problems_) {
        for (const auto& p : cfg.problems) log_("warn", p);
        said_problems_ = problems;
    }
    const std::filesystem::path folder = hooks_.folder();
    const std::int64_t now = hooks_.now();
    if (cfg.settings.retention_on() && (last_thinning_ < 0 || now - last_thinning_ >= DAY)) {
        // Noted before the work, so a failed thinning waits a DAY too.
        last_thinning_ = now;
        const std::string line = apply_retention(folder, cfg.settings, now);
        if (!line.empty()) log_("info", line);
    }
    const Health health = read_health(folder, cfg.settings, now, true);
    for (const auto& n : notices_.due(health, cfg.settings, now)) log_(n.cleared ? "ok" : "warn", n.text);
}

}  // namespace drisk
