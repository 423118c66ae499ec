#include "core/health/health_watch.h"

#include "core/retention/retention.h"

#include <exception>

namespace drisk {

HealthWatch::HealthWatch(Hooks hooks, LogSink log, bool start_thread) : hooks_(std::move(hooks)), log_(std::move(log)) {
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
    const auto until = std::chrono::steady_clock::now() + period;
    while (!stop_ && wake_.wait_until(mu_, until) != std::cv_status::timeout) {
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
    const std::int64_t now = hooks_.now();
    if (cfg.settings.retention_on() && (last_thinning_ < 0 || now - last_thinning_ >= DAY)) {
        last_thinning_ = now;
        const std::shared_ptr<BackupStore> store = hooks_.store ? hooks_.store() : nullptr;
        const std::string line = apply_retention(folder, cfg.settings, now, store ? forget_through(store) : ForgetRemoved());
        if (!line.empty()) log_("info", line);
    }
    const Health health = read_health(folder, cfg.settings, now, true);
    for (const auto& n : notices_.due(health, cfg.settings, now)) log_(n.cleared ? "ok" : "warn", n.text);
}

}  // namespace drisk
