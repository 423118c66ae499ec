#include "window/activity_feed.h"

#include "service/log_sink.h"
#include "service/local_time.h"
#include "service/protocol.h"
#include "window/control_link.h"
#include "window/elided_label.h"
#include "window/look/geometry.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>

#include <ctime>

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
    if (e.kind == "ok" || e.kind == "warn" || e.kind == "bad" || e.kind == LOG_DAMAGE) return message;
    return std::nullopt;
}

// Something that is not a phone connected: worth a line in the log, but
// not a problem the tray should call the user to, who can do nothing of it.
bool from_a_stranger(const std::string& message) {
    return message.ends_with(": " + std::string(NOT_A_DRISK_APP));
}

}  // namespace

void ActivityFeed::build(QWidget* parent, QVBoxLayout* l, WidgetKit& kit, std::function<void()> log_resized) {
    // A long file name ends in "…" with the whole line in a tooltip; it
    // never widens the window or runs past the card's edge.
    auto* now = kit.reg(new ElidedLabel(QStringLiteral("Waiting for a phone."), parent), "muted");
    now->setTextFormat(Qt::PlainText);
    now->setFont(kit.fonts.small);
    now->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    now_lbl = now;
    l->addWidget(now_lbl);
    l->addSpacing(8);
    auto* frame = kit.reg(new QFrame(parent), "frame");
    auto* fl = new QHBoxLayout(frame);
    fl->setContentsMargins(0, 0, 0, 0);
    fl->setSpacing(0);
    log_txt = kit.reg(new LogView(frame), "log");
    log_txt->setFont(kit.fonts.log);
    log_txt->setFrameShape(QFrame::NoFrame);
    log_txt->document()->setDocumentMargin(LOG_BORDER);
    log_txt->set_requested_lines(10);
    log_txt->on_resized = std::move(log_resized);
    // At the smallest window the log gives way, down to its newest line.
    log_txt->setMinimumHeight(QFontMetrics(kit.fonts.log).lineSpacing() + 2 * LOG_BORDER + 2);
    log_txt->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_txt->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fl->addWidget(log_txt, 1);
    kit.reg(log_txt->verticalScrollBar(), "scroll");
    l->addWidget(frame, 1);
}

void ActivityFeed::show_lines(const std::vector<LogEvent>& lines, TrayState& tray) {
    if (lines.empty()) return;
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
        if (line.kind == "file") tray.file_line(now);
        if (line.kind == "bad" && !from_a_stranger(line.message)) tray.bad_line(line.message);
        if (line.kind == LOG_DAMAGE) {
            tray.bad_line(line.message);
            ++damage_found_;
        }
    }
    log_txt->trim_to(MAX_LOG_LINES);
    if (at_end) log_txt->scroll_to_end();
}

bool ActivityFeed::show_service_backups(std::vector<BackupInProgress> backups) {
    const bool were_running = !service_backups_.empty();
    service_backups_ = std::move(backups);
    if (!service_backups_.empty()) {
        now_lbl->setText(QString::fromStdString(backups_text(service_backups_)));
    } else if (were_running && held_now_) {
        now_lbl->setText(*held_now_);
    }
    held_now_.reset();
    return !service_backups_.empty();
}

void ActivityFeed::forget_service_backups() {
    service_backups_.clear();
    held_now_.reset();
}

void ActivityFeed::say(const QString& text) { now_lbl->setText(text); }

std::optional<std::size_t> ActivityFeed::damage_to_tell() {
    if (damage_found_ <= damage_notified_) return std::nullopt;
    damage_notified_ = damage_found_;
    return damage_found_;
}

}  // namespace drisk::window
