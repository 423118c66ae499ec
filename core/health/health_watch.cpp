#include "core/health/health_watch.h"

#include "core/retention/retention.h"

#include <exception>

namespace drisk {

HealthWatch::HealthWatch(Hooks hooks, LogSink log, bool start_thread, Env& env)
    : hooks_(std::move(hooks)), log_(std::move(log)), env_(env) {
    if (start_thread) thread_ = std::thread([this] { _loop(); });
}

HealthWatch::~HealthWatch() {
    {
        MutexLock lk(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool HealthWatch::_sleep(std::chrono::minutes period) {
    MutexLock lk(mu_);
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

void HealthWatch::check() {
    const HealthSettingsReading cfg = read_health_settings(hooks_.settings());
    std::string problems;
    for (const auto& p : cfg.problems) problems += p + "\n";
    if (problems != said_problems_) {
        for (const auto& p : cfg.problems) log_("warn", p);
        said_problems_ = problems;
    }
    const std::filesystem::path folder = hooks_.folder();
    const std::int64_t now = env_.wall_s();
    if (cfg.settings.retention_on() && (last_thinning_ < 0 || now - last_thinning_ >= DAY)) {
        last_thinning_ = now;
        const std::string line = apply_retention(folder, cfg.settings, now);
        if (!line.empty()) log_("info", line);
    }
    const Health health = read_health(folder, cfg.settings, now, true);
    for (const auto& n : notices_.due(health, cfg.settings, now)) log_(n.cleared ? "ok" : "warn", n.text);
}

}  // namespace drisk
