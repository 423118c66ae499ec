// ServerWindow: the "Phones…" dialog. When each phone last backed up, what
// its folder holds now, its previous versions and the disk's free space.
// The folder is read on a thread of its own, since a large one takes seconds;
// the result comes back through `events` like everything else.
#include "window/server_window.h"

#include "service/byte_text.h"
#include "service/count_text.h"
#include "core/settings/health_settings.h"
#include "window/look/geometry.h"
#include "service/local_time.h"
#include "service/log_text.h"
#include "service/user_paths.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <fmt/format.h>
#include <ctime>
#include <system_error>
#include <thread>

namespace drisk::window {
namespace {

// The widest a phone's name is shown, in average characters.
constexpr int PHONE_NAME_CHARS = 16;

QString q(const std::string& s) { return QString::fromStdString(s); }

QString bytes_text(std::uint64_t bytes) {
    return q(byte_count_text(static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX))));
}

// Read on its own thread; touches nothing but the queue.
StatusEvent read_folder_status(const std::filesystem::path& folder, const HealthSettings& settings, std::int64_t now) {
    StatusEvent out;
    out.backup_dir = folder;
    try {
        out.status = read_status(folder);
        out.damage = damage_report(folder);
        out.health = read_health(folder, settings, now);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    out.read_at = now;
    return out;
}

// A limit the user can choose for a phone, in the row's menu.
struct LimitChoice {
    const char* text;
    std::int64_t seconds;
};
constexpr LimitChoice LIMIT_CHOICES[] = {
    {"1 day", DAY}, {"2 days", 2 * DAY}, {"3 days", 3 * DAY}, {"7 days", 7 * DAY}, {"14 days", 14 * DAY}, {"30 days", 30 * DAY},
};

}  // namespace

void ServerWindow::_build_phones_dialog() {
    // A window of its own over the main one, registered like every widget so
    // that each styling pass colours it too, also while it is open.
    phones_dlg = reg(new QDialog(root), "root", "bg");
    phones_dlg->setWindowTitle(QStringLiteral("Phones \u2014 ") + APP_TITLE);
    phones_dlg->setFont(f_body);
    phones_dlg->resize(720, 340);
    auto* layout = new QVBoxLayout(phones_dlg);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(0);

    phones_dir_lbl = label(phones_dlg, QString(), "muted", "bg");
    layout->addWidget(phones_dir_lbl);
    layout->addSpacing(10);

    phones_tbl = reg(new QTableWidget(0, 0, phones_dlg), "table", "bg");
    _set_phones_columns(true);
    phones_tbl->setFont(f_body);
    phones_tbl->setFrameShape(QFrame::NoFrame);
    phones_tbl->verticalHeader()->hide();
    phones_tbl->verticalHeader()->setDefaultSectionSize(QFontMetrics(f_body).height() + 12);
    phones_tbl->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    phones_tbl->horizontalHeader()->setHighlightSections(false);
    phones_tbl->horizontalHeader()->setSectionsClickable(false);
    phones_tbl->setEditTriggers(QAbstractItemView::NoEditTriggers);
    phones_tbl->setSelectionMode(QAbstractItemView::NoSelection);
    phones_tbl->setFocusPolicy(Qt::NoFocus);
    phones_tbl->setShowGrid(false);
    phones_tbl->setWordWrap(false);
    phones_tbl->setTextElideMode(Qt::ElideRight);
    phones_tbl->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    phones_tbl->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(phones_tbl, &QTableWidget::customContextMenuRequested, phones_dlg,
                     [this](const QPoint& at) { _phone_menu(at); });
    layout->addWidget(phones_tbl, 1);
    layout->addSpacing(12);

    auto* bar = reg(new QFrame(phones_dlg), "frame", "bg");
    auto* bl = new QHBoxLayout(bar);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->setSpacing(0);
    phones_note_lbl = label(bar, QString(), "muted", "bg", &f_small);
    phones_note_lbl->setWordWrap(true);
    bl->addWidget(phones_note_lbl, 1);
    phones_browse_btn = button(bar, QStringLiteral("Browse\u2026"), &ServerWindow::show_browse_first, false, "bg");
    bl->addSpacing(12);
    bl->addWidget(phones_browse_btn);
    phones_refresh_btn = button(bar, QStringLiteral("Refresh"), &ServerWindow::refresh_phones, false, "bg");
    bl->addSpacing(8);
    bl->addWidget(phones_refresh_btn);
    phones_close_btn = button(bar, QStringLiteral("Close"), &ServerWindow::close_phones, false, "bg");
    bl->addSpacing(8);
    bl->addWidget(phones_close_btn);
    layout->addWidget(bar);
}

// Widens the dialog (never narrows it) so that every column shows whole,
// up to the width of the screen.
void ServerWindow::_fit_phones_dialog() {
    // The border around the cells, and room for the scroll bar that more
    // rows bring.
    int table = phones_tbl->width() - phones_tbl->viewport()->width();
    if (!phones_tbl->verticalScrollBar()->isVisible()) table += SCROLLBAR_WIDTH;
    for (int column = 0; column < phones_tbl->columnCount(); ++column)
        table += phones_tbl->columnWidth(column);
    const QMargins margins = phones_dlg->layout()->contentsMargins();
    int wanted = table + margins.left() + margins.right();
    if (const QScreen* screen = phones_dlg->screen()) wanted = std::min(wanted, screen->availableGeometry().width());
    if (phones_dlg->width() < wanted) phones_dlg->resize(wanted, phones_dlg->height());
}

void ServerWindow::show_phones() {
    refresh_phones();
    phones_dlg->show();
    phones_dlg->raise();
    phones_dlg->activateWindow();
}

void ServerWindow::close_phones() { phones_dlg->hide(); }

void ServerWindow::refresh_phones() {
    if (status_reading_) {
        status_again_ = true;  // the folder may have changed since that read began
        return;
    }
    // The folder that the service writes to, as "Open" finds it.
    const std::filesystem::path folder = expand_and_absolute(dir_entry->text().toStdString());
    try {
        std::thread([folder, settings = read_health_settings(cfg).settings, now = clock_(), queue = events] {
            queue->push(read_folder_status(folder, settings, now));
        }).detach();
    } catch (const std::system_error& e) {
        phones_note_lbl->setText(QStringLiteral("Could not read the backup folder: ") + q(e.what()));
        return;
    }
    status_reading_ = true;
    phones_note_lbl->setText(QStringLiteral("Reading the backup folder\u2026"));
}

void ServerWindow::_phone_menu(const QPoint& at) {
    const QTableWidgetItem* item = phones_tbl->itemAt(at);
    if (item == nullptr) return;
    const QTableWidgetItem* name = phones_tbl->item(item->row(), 0);
    const std::string device = name->data(Qt::UserRole).toByteArray().toStdString();
    if (device.empty()) return;
    auto* menu = new QMenu(phones_dlg);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("Usual limit (from its backups)"), phones_dlg,
                    [this, device] { set_phone_watch_of(device, std::nullopt, true); });
    QMenu* limits = menu->addMenu(QStringLiteral("Overdue after"));
    for (const LimitChoice& c : LIMIT_CHOICES) {
        limits->addAction(QString::fromUtf8(c.text), phones_dlg,
                          [this, device, s = c.seconds] { set_phone_watch_of(device, s, true); });
    }
    menu->addSeparator();
    menu->addAction(QStringLiteral("Stop watching until its next backup"), phones_dlg,
                    [this, device] { set_phone_watch_of(device, std::nullopt, false); });
    menu->popup(phones_tbl->viewport()->mapToGlobal(at));
}

void ServerWindow::set_phone_watch_of(const std::string& device, std::optional<std::int64_t> limit, bool watched) {
    try {
        if (!set_phone_watch(expand_and_absolute(dir_entry->text().toStdString()), device, limit, watched)) return;
    } catch (const std::exception& e) {
        log("bad", std::string("Could not change how the phone is watched: ") + e.what());
        return;
    }
    const std::string shown = log_text(device);
    if (!watched) {
        log("info", shown + " is not watched until its next backup.");
    } else if (limit) {
        log("info", fmt::format("{} is overdue {} after its last complete backup.", shown, limit_text(*limit)));
    } else {
        log("info", shown + " is overdue after 3 times its usual interval, from 1 to 7 days.");
    }
    refresh_phones();
    check_health();
}

// What the folder holds, or (`counted` false: the folder is not there) the
// last recorded figures in its place.
void ServerWindow::_set_phones_columns(bool counted) {
    QStringList columns = {QStringLiteral("Phone"), QStringLiteral("Health"), QStringLiteral("Last backup"),
                           QStringLiteral("Result")};
    if (counted) {
        columns << QStringLiteral("Stored now") << QStringLiteral("Previous versions");
    } else {
        columns << QStringLiteral("Last backup’s figures");
    }
    phones_tbl->setColumnCount(static_cast<int>(columns.size()));
    phones_tbl->setHorizontalHeaderLabels(columns);
}

void ServerWindow::_show_status(const StatusEvent& read) {
    status_reading_ = false;
    QString heading = QStringLiteral("Backup folder: ") + q(read.backup_dir.string());
    if (read.status && read.status->free_bytes)
        heading += QStringLiteral(" (%1 free)").arg(bytes_text(*read.status->free_bytes));
    phones_dir_lbl->setText(heading);

    phones_tbl->clearContents();
    phones_tbl->setRowCount(0);
    if (read.status) {
        // Overdue phones first, as the health says; then the rest by name.
        std::vector<const PhoneStatus*> phones;
        std::map<std::string, const PhoneHealth*> health;
        if (read.health) {
            for (const auto& h : read.health->phones) health[h.device] = &h;
            for (const auto& h : read.health->phones) {
                if (h.state != PhoneState::overdue) continue;
                for (const auto& p : read.status->phones) {
                    if (p.device == h.device) phones.push_back(&p);
                }
            }
        }
        const auto is_overdue = [&](const std::string& device) {
            const auto it = health.find(device);
            return it != health.end() && it->second->state == PhoneState::overdue;
        };
        for (const auto& p : read.status->phones) {
            if (!is_overdue(p.device)) phones.push_back(&p);
        }
        const bool counted = read.status->presence == FolderPresence::in_use;
        _set_phones_columns(counted);
        phones_tbl->setRowCount(static_cast<int>(phones.size()));
        for (int row = 0; row < static_cast<int>(phones.size()); ++row) {
            const PhoneStatus& p = *phones[static_cast<std::size_t>(row)];
            QString when = QStringLiteral("never");
            QString result = QStringLiteral("\u2013");
            if (p.last) {
                when = QStringLiteral("%1 (%2)").arg(q(local_minute_text(p.last->ended)),
                                                     q(time_ago(p.last->ended, read.read_at)));
                result = q(result_text(*p.last));
            }
            QString state = QStringLiteral("\u2013");
            QString state_tip;
            bool overdue = false;
            if (const auto it = health.find(p.device); it != health.end()) {
                const PhoneHealth& h = *it->second;
                state = q(state_text(h));
                overdue = h.state == PhoneState::overdue;
                // The last complete backup, which the last backup may not be.
                state_tip = QStringLiteral("Last complete backup: %1. Overdue %2 after it%3.")
                                .arg(h.last_complete ? q(local_minute_text(*h.last_complete))
                                                     : QStringLiteral("none yet"),
                                     q(limit_text(h.limit)),
                                     h.own_limit ? QStringLiteral(" (the limit you set)") : QString());
            }
            // Items show their text as it is, never as markup; controls and
            // direction overrides in a name are shown as escapes, as in the log.
            QStringList cells = {q(log_text(p.device)), state, when, result};
            if (counted) {
                cells << q(file_count_text(p.files, p.bytes)) << q(file_count_text(p.versions, p.version_bytes));
            } else {
                cells << (p.last ? q(recorded_text(*p.last)) : QStringLiteral("\u2013"));
            }
            for (int column = 0; column < static_cast<int>(cells.size()); ++column)
                phones_tbl->setItem(row, column, new QTableWidgetItem(cells[column]));
            // The device's own name, for the row's menu.
            phones_tbl->item(row, 0)->setData(Qt::UserRole, QByteArray::fromStdString(p.device));
            phones_tbl->item(row, 1)->setToolTip(state_tip);
            if (overdue) {
                // Said in words too; the colour only draws the eye.
                phones_tbl->item(row, 1)->setForeground(QColor(QString::fromLatin1(palette().warn.data(),
                                                                                    static_cast<qsizetype>(palette().warn.size()))));
                QFont bold = phones_tbl->font();
                bold.setBold(true);
                phones_tbl->item(row, 1)->setFont(bold);
            }
            // A long name ends in "…" in its cell; the tooltip holds it whole,
            // as text.
            phones_tbl->item(row, 0)->setToolTip(Qt::convertFromPlainText(cells[0], Qt::WhiteSpaceNoWrap));
        }
        phones_tbl->resizeColumnsToContents();
        for (int column = 0; column < phones_tbl->columnCount(); ++column)
            phones_tbl->setColumnWidth(column, phones_tbl->columnWidth(column) + TABLE_COLUMN_GAP);
        // The figures are what the dialog is for: a long name must neither
        // widen the dialog beyond them nor push them out of sight.
        const int name_max = QFontMetrics(f_body).averageCharWidth() * PHONE_NAME_CHARS + TABLE_COLUMN_GAP;
        if (phones_tbl->columnWidth(0) > name_max) phones_tbl->setColumnWidth(0, name_max);
        _fit_phones_dialog();
        if (!counted) {
            phones_note_lbl->setText(q(presence_text(read.backup_dir, read.status->presence, !phones.empty())));
        } else {
            QString note = phones.empty() ? QStringLiteral("No phone has backed up here yet.")
                                          : QStringLiteral("Updated at %1. Right-click a phone to set its limit or "
                                                           "stop watching it.")
                                                .arg(q(local_time(read.read_at, "%H:%M:%S")));
            if (!phones.empty() && read.health && read.health->disk.now) {
                note += QStringLiteral(" ") + (read.health->disk.days_to_full
                                                   ? QStringLiteral("At this rate the backup disk is full %1.")
                                                         .arg(q(forecast_text(read.health->disk)))
                                                   : QStringLiteral("The backup disk is not filling up."));
            }
            phones_note_lbl->setText(note);
        }
    } else {
        phones_note_lbl->setText(QStringLiteral("Could not read the backup folder: ") + q(read.error));
    }

    // Damage is listed whatever else the note says: it is what must not be missed.
    if (const std::string damage = damage_text(read.damage); !read.damage.damaged.empty() || !read.damage.problem.empty()) {
        phones_note_lbl->setText(phones_note_lbl->text() + QStringLiteral("\n") + q(damage).trimmed());
    }

    if (status_again_) {
        status_again_ = false;
        refresh_phones();
    }
}

}  // namespace drisk::window
