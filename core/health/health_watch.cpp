/*
 * Runs the periodic health round, on a thread of its own or when check is called. The thread
 * waits, runs check and waits again until the destructor sets stop_ and wakes it. Only stop_ is
 * guarded by mu_; check uses the remembered problems, notices and thinning time without a lock, so
 * two rounds must not overlap.
 */
#include "core/health/health_watch.h"

#include "core/retention/retention.h"

#include <exception>

namespace drisk {

HealthWatch::HealthWatch(Hooks hooks, LogSink log, bool start_thread, HealthListener on_round, Env& env)
    : hooks_(std::move(hooks)), log_(std::move(log)), on_round_(std::move(on_round)), env_(env) {
    if (start_thread) thread_ = std::thread([this] { _loop(); });
}

HealthWatch::~HealthWatch() {
    {
        // With stop_ set under the lock, _sleep either sees it before waiting or is woken by the
        // notify; otherwise the join could last a whole period.
        MutexLock lk(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool HealthWatch::_sleep(std::chrono::minutes period) {
    MutexLock lk(mu_);
    // A fixed deadline, so an early wake-up does not start the period over.
    const auto until = env_.steady() + period;
    while (!stop_ && env_.wait_until(wake_, mu_, until)) {
    }
    return !stop_;
}

void HealthWatch::_loop() {
    if (!_sleep(HEALTH_FIRST_CHECK)) return;
    do {
        try {
            check();
        } catch (const std::exception& e) {
            log_("bad", std::string("Could not check the phones' backups: ") + e.what());
        }
    } while (_sleep(HEALTH_CHECK_PERIOD));
}

HealthRound HealthWatch::check() {
    const HealthSettingsReading cfg = read_health_settings(hooks_.settings());
    HealthRound round;
    std::string problems;
    for (const auto& p : cfg.problems) problems += p + "\n";
    if (problems != said_problems_) {
        round.settings_problems = cfg.problems;
        said_problems_ = problems;
    }
    for (const auto& p : round.settings_problems) log_("warn", p);
    const std::filesystem::path folder = hooks_.folder();
    const std::int64_t now = env_.wall_s();
    round.at = now;
    round.settings = cfg.settings;
    if (cfg.settings.retention_on() && (last_thinning_ < 0 || now - last_thinning_ >= DAY)) {
        // Noted before the work, so a thinning that throws is tried again a day later and the next
        // rounds still reach the health check.
        last_thinning_ = now;
        const std::shared_ptr<BackupStore> store = hooks_.store ? hooks_.store() : nullptr;
        round.thinning = apply_retention(folder, cfg.settings, now, store ? forget_through(store) : ForgetRemoved());
        if (!round.thinning.empty()) log_("info", round.thinning);
    }
    // Read after the thinning, so the disk figures include the space it freed.
    round.health = read_health(folder, cfg.settings, now, true);
    round.notices = notices_.due(round.health, cfg.settings, now);
    for (const auto& n : round.notices) log_(n.cleared ? "ok" : "warn", n.text);
    if (on_round_) on_round_(round);
    return round;
}

}  // namespace drisk
