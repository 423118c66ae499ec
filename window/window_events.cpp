// ServerWindow: the poll cycle. Service threads, the control socket and the
// theme watcher only post on `events`; the cycle, on the window's thread,
// hands each event to the component that shows it.
#include "window/server_window.h"

#include "window/desktop/desktop_preference.h"

#include <QTimer>

#include <thread>

namespace drisk::window {

void ServerWindow::_poll() {
    // 1. Drain without waiting; events posted meanwhile join this cycle.
    std::vector<LogEvent> lines;
    std::vector<BackupReport> backups;
    while (auto event = events->try_pop()) {
        if (auto* theme = std::get_if<ThemeEvent>(&*event)) {
            if (theme->dark != system_dark) {
                system_dark = theme->dark;
                if (model_.theme == "system") apply_theme();
            }
        } else if (auto* backup = std::get_if<BackupEvent>(&*event)) {
            backups.push_back(std::move(backup->report));
        } else if (auto* status = std::get_if<StatusEvent>(&*event)) {
            _show_status(*status);
        } else if (auto* call = std::get_if<ControlCall>(&*event)) {
            _control_call(*call);
        } else {
            lines.push_back(std::get<LogEvent>(std::move(*event)));
        }
    }

    feed_.show_lines(lines, tray_.state);

    // One notification per backup: shown when its connections have all
    // ended, replaced if more join it, not sent again when its end is
    // decided unless that changed it. An open dialog shows the new records.
    // Neither waits: the bus answers later, the folder is read on a thread
    // of its own.
    bool recorded = false;
    for (const BackupReport& report : backups) {
        // The faces attached to this window's server hear of it too.
        if (control_server_ && server) control_server_->backup_reported(report);
        notifier.notify(backup_notification(report), report.id);
        if (report.decided) {
            notifier.forget(report.id);
            recorded = true;
        }
    }
    if (const auto damaged = feed_.damage_to_tell())
        notifier.notify(damage_notification(*damaged), DAMAGE_NOTIFICATION_KEY);
    if (!backups.empty()) tray_.state.session_ended();
    // Also when nothing arrived: "receiving" wears off with time.
    _update_tray();
    if (recorded && phones_dlg->isVisible()) refresh_phones();
    // A complete backup may make a phone safe again, at once.
    if (recorded) check_health();

    // The next cycle is counted from the end of this one.
    QTimer::singleShot(POLL_PERIOD, root.data(), [this] { _poll(); });
}

void ServerWindow::_watch_system_theme(std::shared_ptr<EventQueue> events) {
    // No stop signal: the thread is detached and ends with the process.
    for (;;) {
        std::this_thread::sleep_for(THEME_SAMPLE_PAUSE);
        events->push(ThemeEvent{system_prefers_dark()});
    }
}

}  // namespace drisk::window
