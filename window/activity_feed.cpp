// ServerWindow: the activity feed. Service threads and the theme watcher only
// post on `events`; the poll cycle, on the window's thread, shows them.
#include "window/desktop/desktop_preference.h"
#include "service/index_scrub.h"
#include "service/local_time.h"
#include "service/protocol.h"
#include "window/server_window.h"
#include "window/look/styling.h"

#include <QDialog>
#include <QLabel>
#include <QTimer>

#include <ctime>
#include <thread>

namespace drisk::window {
namespace {

// `when` 0: now.
QString time_stamp(std::time_t when) {
    return QString::fromStdString(local_time(when != 0 ? when : std::time(nullptr), "%H:%M:%S  "));
}

// The now line's text for a log line, or nullopt to leave it as it is.
std::optional<QString> now_text(const LogEvent& e) {
    const QString message = QString::fromStdString(e.message);
    if (e.kind == "file") {
        // Drop the "+ " or "~ " (two characters, not two UTF-16 units).
        int from = 0;
        for (int skipped = 0; skipped < 2 && from < message.size(); ++skipped)
            from += message.at(from).isHighSurrogate() && from + 1 < message.size() ? 2 : 1;
        return QStringLiteral("Receiving ") + message.mid(from);
    }
    if (e.kind == "ok" || e.kind == "warn" || e.kind == "bad") return message;
    return std::nullopt;
}

// Something that is not a phone connected: worth a line in the log, but
// not a problem the tray should call the user to, who can do nothing of it.
bool from_a_stranger(const std::string& message) {
    return message.ends_with(": " + std::string(NOT_A_DRISK_APP));
}

}  // namespace

void ServerWindow::_poll() {
    // 1. Drain without waiting; events posted meanwhile join this cycle.
    std::vector<LogEvent> lines;
    std::vector<BackupReport> backups;
    while (auto event = events->try_pop()) {
        if (auto* theme = std::get_if<ThemeEvent>(&*event)) {
            if (theme->dark != system_dark) {
                system_dark = theme->dark;
                if (theme_var == "system") apply_theme();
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

    if (!lines.empty()) {
        // Looked at before anything is appended.
        const bool at_end = log_txt->at_end();
        const auto now = TrayState::Clock::now();
        for (const LogEvent& line : lines) {
            log_txt->append_line(time_stamp(static_cast<std::time_t>(line.time)), QString::fromStdString(line.message),
                                 QString::fromStdString(line.kind));
            // An attached window's now line shows the service's backups
            // under way with their counts while there are any; the line that
            // would have been shown comes when they have ended.
            if (auto text = now_text(line)) {
                if (service_backups_.empty()) {
                    now_lbl->setText(*text);
                } else {
                    held_now_ = *text;
                }
            }
            if (line.kind == "file") tray_state_.file_line(now);
            if (line.kind == "bad" && !from_a_stranger(line.message)) tray_state_.bad_line(line.message);
            if (line.kind == "bad" && is_finding_line(line.message)) ++damage_found_;
        }
        log_txt->trim_to(MAX_LOG_LINES);
        if (at_end) log_txt->scroll_to_end();
    }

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
    if (damage_found_ > damage_notified_) {
        damage_notified_ = damage_found_;
        notifier.notify(damage_notification(damage_found_), DAMAGE_NOTIFICATION_KEY);
    }
    if (!backups.empty()) tray_state_.session_ended();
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
