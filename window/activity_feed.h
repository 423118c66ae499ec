#pragma once
// The activity card's content: the log (its newest MAX_LOG_LINES lines,
// kept scrolled to the end when it was there), the now line (a file
// arriving, the last ok, warn or bad line, or an attached service's backups
// under way, whose counts hold the other lines back until they end), and the
// count of stored files found damaged since the window started.
#include "control/control_protocol.h"
#include "window/event_queue.h"
#include "window/log_view.h"
#include "window/look/widget_kit.h"
#include "window/tray_state.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace drisk::window {

inline constexpr int MAX_LOG_LINES = 3000;

class ActivityFeed {
public:
    // Makes the now line and the log into `layout`, inside `parent`.
    // `log_resized` runs whenever the log's size changes.
    void build(QWidget* parent, QVBoxLayout* layout, WidgetKit& kit, std::function<void()> log_resized);
    // Lines as they came from the queue: into the log and the now line, and
    // what the tray shows of them into `tray`.
    void show_lines(const std::vector<LogEvent>& lines, TrayState& tray);
    // An attached service's backups under way (none: they have ended); true
    // while there are any.
    bool show_service_backups(std::vector<BackupInProgress> backups);
    // The service is no longer shown: nothing held back for its backups.
    void forget_service_backups();
    // The now line says `text`.
    void say(const QString& text);
    // The count of damaged files when it grew since it was last told, then
    // counted as told.
    std::optional<std::size_t> damage_to_tell();

    QLabel* now_lbl = nullptr;
    LogView* log_txt = nullptr;

private:
    std::vector<BackupInProgress> service_backups_;
    std::optional<QString> held_now_;  // the now line's text held back while those show
    // Stored files the service found damaged since the window started, and
    // how many of them the notification tells of.
    std::size_t damage_found_ = 0;
    std::size_t damage_notified_ = 0;
};

}  // namespace drisk::window
