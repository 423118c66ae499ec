#pragma once
// The running service's watch over its phones and its disk: every
// HEALTH_CHECK_PERIOD it works out their health and logs what HealthNotices
// says is due (a warn line per overdue phone and for the disk once a day,
// an ok line when one is healthy again), and thins old copies once a day
// when the settings ask for it. The settings file is read again each time,
// so a change made in the window counts without a restart.
//
// Threads: one thread of its own, started by the constructor and ended by
// the destructor; `check` may also be called directly (tests), not at the
// same time as the thread's.
#include "core/settings/health_settings.h"
#include "service/env.h"
#include "service/log_sink.h"
#include "core/health/phone_health.h"
#include "service/store/backup_store.h"
#include "service/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drisk {

inline constexpr std::chrono::minutes HEALTH_CHECK_PERIOD{10};
// The first check waits this long after the start, past the start's own lines.
inline constexpr std::chrono::minutes HEALTH_FIRST_CHECK{1};

// What one round of the watch found, as values: every face shows it (the
// log, the tray, notifications), none works it out again.
struct HealthRound {
    std::int64_t at = 0;  // seconds since 1970
    Health health;
    HealthSettings settings;
    // The settings' problems when they differ from the last round's (said
    // once); empty when unchanged.
    std::vector<std::string> settings_problems;
    // Due now: a phone overdue (once a day) or backed up again, the disk.
    std::vector<HealthNotices::Notice> notices;
    // The day's thinning of old copies, summed up; "" when none ran or nothing went.
    std::string thinning;
};
using HealthListener = std::function<void(const HealthRound&)>;

class HealthWatch {
public:
    struct Hooks {
        std::function<std::filesystem::path()> folder;  // the backup folder the service fills
        std::function<Settings()> settings;              // the settings record, as it is now
        // The running server's store, whose index forgets the copies thinned;
        // unset or null: the folder's own index is opened for it.
        std::function<std::shared_ptr<BackupStore>()> store;
    };
    // `start_thread` false: nothing runs until check() is called. Each
    // round is logged and handed to `on_round` (on the thread that ran it).
    // Its clocks and waits are `env`'s, which must outlive it.
    HealthWatch(Hooks hooks, LogSink log, bool start_thread = true, HealthListener on_round = {},
                Env& env = Env::system());
    ~HealthWatch();
    HealthWatch(const HealthWatch&) = delete;
    HealthWatch& operator=(const HealthWatch&) = delete;

    // One round: health notices, and thinning when due. Throws what reading
    // the folder throws (the thread logs it).
    HealthRound check();

private:
    void _loop();
    // Waits out `period`; false when the watch is ending.
    bool _sleep(std::chrono::minutes period) EXCLUDES(mu_);

    Hooks hooks_;
    LogSink log_;
    HealthListener on_round_;
    Env& env_;
    HealthNotices notices_;
    std::string said_problems_;        // the settings problems last logged
    std::int64_t last_thinning_ = -1;  // when old copies were last thinned
    Mutex mu_;
    std::condition_variable_any wake_;
    bool stop_ GUARDED_BY(mu_) = false;
    std::thread thread_;
};

}  // namespace drisk
