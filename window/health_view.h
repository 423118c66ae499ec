#pragma once
// Is every phone safe? Works out the health of the phones and the disk of
// the folder shown (the rule is the records side's, phone_health.h) and says
// what is due: the tray's warning and its lines, a notification per overdue
// phone a day (replacing the last), and, where the window logs health itself,
// a line in the log. Thins old copies once a day when this window runs the
// server and the settings ask for it.
#include "core/health/phone_health.h"
#include "core/settings/settings.h"
#include "service/log_sink.h"
#include "service/store/backup_store.h"
#include "window/desktop/desktop_notifier.h"
#include "window/event_queue.h"
#include "window/tray.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace drisk::window {

class HealthView {
public:
    // What one check looks at.
    struct Moment {
        std::int64_t now = 0;            // seconds since 1970
        std::filesystem::path folder;    // the backup folder shown
        bool logs_here = true;           // false: an attached service logs its own health lines
        bool serving = false;            // the server shown runs
        std::shared_ptr<BackupStore> store;  // the server's own store, when this window runs it
    };

    // `log` and `events` take its lines; the notes go to `notifier`, the
    // warning and the lines to `tray`. All outlive it.
    HealthView(LogSink log, std::shared_ptr<EventQueue> events, DesktopNotifier& notifier, Tray& tray)
        : log_(std::move(log)), events_(std::move(events)), notifier_(notifier), tray_(tray) {}

    // One check, with the health settings of `cfg`.
    void check(const Moment& at, const Settings& cfg);

private:
    void log(const std::string& kind, const std::string& text) const { log_(kind, text); }

    LogSink log_;
    std::shared_ptr<EventQueue> events_;
    DesktopNotifier& notifier_;
    Tray& tray_;
    HealthNotices health_notices_;
    std::string health_problems_said_;
    std::int64_t last_thinning_ = -1;
};

}  // namespace drisk::window
