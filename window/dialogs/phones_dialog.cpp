/*
 * Runs a circle between the dialog and a worker thread. A read starts the worker and marks itself
 * as running; the worker gathers one snapshot of the folder and queues it; show_status clears the
 * mark, rebuilds the table and, if another read was asked for, calls the refresh action. The
 * worker never touches the dialog or its two flags, so these need no lock. Each fill chooses the
 * columns before it writes the cells, since a row's cells must match the column set in use. The
 * row's menu acts on the device name stored beside the shown text.
 */
#include "window/dialogs/phones_dialog.h"

#include "window/app_title.h"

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
    // Clamped before the cast: a count above INT64_MAX would otherwise turn negative as a signed
    // number.
    return q(byte_count_text(static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX))));
}

// Read on its own thread; touches nothing but the queue.
StatusEvent read_folder_status(const std::filesystem::path& folder, const HealthSettings& settings, std::int64_t now) {
    StatusEvent out;
    out.backup_dir = folder;
    // An exception must not leave the worker's function, as that would end the whole program. What
    // was read before the throw stays in the event, and the message travels with it in `error`.
    try {
        out.status = read_status(folder);
        out.damage = damage_report(folder);
        out.health = read_health(folder, settings, now);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    // The moment given by the caller, not the clock at the end of the read, so that the ages in
    // the table and the health were worked out from the same `now`.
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

// The actions are kept and called through `this` at each click, so they must stay valid as long as
// the dialog. An empty one would throw when its button or menu entry is used. `kit` is not kept;
// the body font is copied because show_status measures with it later.
PhonesDialog::PhonesDialog(QWidget* parent, WidgetKit& kit, Actions actions)
    : QDialog(parent), actions_(std::move(actions)), f_body_(kit.fonts.body) {
    // A window of its own over the main one, registered like every widget so
    // that each styling pass colours it too, also while it is open.
    kit.reg<QDialog>(this, "root", "bg");
    setWindowTitle(QStringLiteral("Phones \u2014 ") + APP_TITLE);
    setFont(f_body_);
    resize(720, 340);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(0);

    dir_lbl = kit.label(this, QString(), "muted", "bg");
    layout->addWidget(dir_lbl);
    layout->addSpacing(10);

    tbl = kit.reg(new QTableWidget(0, 0, this), "table", "bg");
    // Gives the table its headings before the first read has come back; show_status sets them
    // again for each folder it could read.
    _set_columns(true);
    tbl->setFont(f_body_);
    tbl->setFrameShape(QFrame::NoFrame);
    tbl->verticalHeader()->hide();
    tbl->verticalHeader()->setDefaultSectionSize(QFontMetrics(f_body_).height() + 12);
    tbl->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    tbl->horizontalHeader()->setHighlightSections(false);
    // Clicking a heading does nothing, so the order of the rows stays the one that show_status
    // gives them, with overdue phones on top.
    tbl->horizontalHeader()->setSectionsClickable(false);
    tbl->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tbl->setSelectionMode(QAbstractItemView::NoSelection);
    tbl->setFocusPolicy(Qt::NoFocus);
    tbl->setShowGrid(false);
    tbl->setWordWrap(false);
    tbl->setTextElideMode(Qt::ElideRight);
    tbl->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // With this policy a right-click arrives as a signal, and its point is in the viewport's
    // coordinates, which both itemAt and mapToGlobal in _phone_menu count on.
    tbl->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(tbl, &QTableWidget::customContextMenuRequested, this, [this](const QPoint& at) { _phone_menu(at); });
    layout->addWidget(tbl, 1);
    layout->addSpacing(12);

    auto* bar = kit.reg(new QFrame(this), "frame", "bg");
    auto* bl = new QHBoxLayout(bar);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->setSpacing(0);
    note_lbl = kit.label(bar, QString(), "muted", "bg", &kit.fonts.small);
    note_lbl->setWordWrap(true);
    bl->addWidget(note_lbl, 1);
    browse_btn = kit.button(bar, QStringLiteral("Browse\u2026"), [this] { actions_.browse(); }, false, "bg");
    bl->addSpacing(12);
    bl->addWidget(browse_btn);
    refresh_btn = kit.button(bar, QStringLiteral("Refresh"), [this] { actions_.refresh(); }, false, "bg");
    bl->addSpacing(8);
    bl->addWidget(refresh_btn);
    // Hidden, not destroyed: the widgets and the flags live on, so a read still running when the
    // user closes the dialog can deliver its result as usual.
    close_btn = kit.button(bar, QStringLiteral("Close"), [this] { hide(); }, false, "bg");
    bl->addSpacing(8);
    bl->addWidget(close_btn);
    layout->addWidget(bar);
}

// Needs the bar and the refresh button that the constructor made. Spacers count as layout items:
// with the note at 0, a gap at 1, Browse at 2 and a gap at 3, Refresh is at 4. The new button
// takes 4 and pushes Refresh to 5, then the gap goes in at 5, between the two.
void PhonesDialog::add_warnings_button(WidgetKit& kit, std::function<void()> open_warnings) {
    QWidget* bar = refresh_btn->parentWidget();
    auto* bl = static_cast<QHBoxLayout*>(bar->layout());
    warnings_btn = kit.button(bar, QStringLiteral("Warnings\u2026"), std::move(open_warnings), false, "bg");
    const int at = bl->indexOf(refresh_btn);
    bl->insertWidget(at, warnings_btn);
    bl->insertSpacing(at + 1, 8);
}

// Widens the dialog (never narrows it) so that every column shows whole,
// up to the width of the screen.
void PhonesDialog::_fit() {
    // The border around the cells, and room for the scroll bar that more
    // rows bring.
    int table = tbl->width() - tbl->viewport()->width();
    // A visible scroll bar is already part of the difference between table and viewport. Its width
    // is added only when it is not shown, so the result is the same in both cases and later rows
    // do not cover the last column.
    if (!tbl->verticalScrollBar()->isVisible()) table += SCROLLBAR_WIDTH;
    for (int column = 0; column < tbl->columnCount(); ++column) table += tbl->columnWidth(column);
    const QMargins margins = layout()->contentsMargins();
    int wanted = table + margins.left() + margins.right();
    // The screen's limit is applied before the comparison, so a table too wide for the screen gets
    // a dialog as wide as the screen and scrolls sideways.
    if (const QScreen* s = screen()) wanted = std::min(wanted, s->availableGeometry().width());
    if (width() < wanted) resize(wanted, height());
}

void PhonesDialog::read(const std::filesystem::path& folder, const HealthSettings& settings, std::int64_t now,
                        const std::shared_ptr<EventQueue>& events) {
    // A flag and not a count: three requests during one read lead to a single further read. The
    // arguments of these calls are dropped, and the refresh action has to supply new ones.
    if (reading_) {
        again_ = true;  // the folder may have changed since that read began
        return;
    }
    try {
        // The thread owns copies of the folder and the settings and a share of the queue, and
        // holds no pointer to the dialog. That is what allows it to be detached: it can finish
        // whatever becomes of the caller's references.
        std::thread([folder, settings, now, queue = events] { queue->push(read_folder_status(folder, settings, now)); })
            .detach();
    } catch (const std::system_error& e) {
        note_lbl->setText(QStringLiteral("Could not read the backup folder: ") + q(e.what()));
        return;
    }
    // Set only once the thread has started. Were it set before, a failed start would leave it true
    // with no event coming to clear it, and each later read would just wait.
    reading_ = true;
    note_lbl->setText(QStringLiteral("Reading the backup folder\u2026"));
}

void PhonesDialog::_phone_menu(const QPoint& at) {
    const QTableWidgetItem* item = tbl->itemAt(at);
    if (item == nullptr) return;
    // The click may be in any column, but the device name is stored on the row's first item. It is
    // taken from the item's data because the visible text has been through log_text, and it is
    // kept as bytes so that a name that is not valid UTF-8 comes back unchanged.
    const QTableWidgetItem* name = tbl->item(item->row(), 0);
    const std::string device = name->data(Qt::UserRole).toByteArray().toStdString();
    if (device.empty()) return;
    // popup returns at once, so the menu must outlive this function and deletes itself when
    // closed. Its entries capture the device name by value, since a finished read may rebuild the
    // rows while the menu is open.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("Usual limit (from its backups)"), this,
                    [this, device] { actions_.watch(device, std::nullopt, true); });
    QMenu* limits = menu->addMenu(QStringLiteral("Overdue after"));
    for (const LimitChoice& c : LIMIT_CHOICES) {
        limits->addAction(QString::fromUtf8(c.text), this, [this, device, s = c.seconds] { actions_.watch(device, s, true); });
    }
    menu->addSeparator();
    menu->addAction(QStringLiteral("Stop watching until its next backup"), this,
                    [this, device] { actions_.watch(device, std::nullopt, false); });
    menu->popup(tbl->viewport()->mapToGlobal(at));
}

// What the folder holds, or (`counted` false: the folder is not there) the
// last recorded figures in its place.
void PhonesDialog::_set_columns(bool counted) {
    // Six columns when counted, otherwise five. show_status fills its cells by the same `counted`
    // value, so a column added here needs its cell there, at the same position.
    QStringList columns = {QStringLiteral("Phone"), QStringLiteral("Health"), QStringLiteral("Last backup"),
                           QStringLiteral("Result")};
    if (counted) {
        columns << QStringLiteral("Stored now") << QStringLiteral("Previous versions");
    } else {
        columns << QStringLiteral("Last backup’s figures");
    }
    tbl->setColumnCount(static_cast<int>(columns.size()));
    tbl->setHorizontalHeaderLabels(columns);
}

void PhonesDialog::show_status(const StatusEvent& read, const Palette& palette) {
    // Cleared first, whether the read succeeded or failed; the call to refresh at the end relies
    // on it.
    reading_ = false;
    QString heading = QStringLiteral("Backup folder: ") + q(read.backup_dir.string());
    if (read.status && read.status->free_bytes)
        heading += QStringLiteral(" (%1 free)").arg(bytes_text(*read.status->free_bytes));
    dir_lbl->setText(heading);

    // Emptied before the result is looked at, so a failed read leaves no rows of an earlier one
    // under its error message.
    tbl->clearContents();
    tbl->setRowCount(0);
    if (read.status) {
        // Overdue phones first, as the health says; then the rest by name.
        std::vector<const PhoneStatus*> phones;
        std::map<std::string, const PhoneHealth*> health;
        // Overdue phones come in the order of the health list, the others in the order of the
        // status list. With a, b and c in the status and the health naming c, then a as overdue,
        // the rows are c, a, b. An overdue phone missing from the status gets no row. Without
        // health the map stays empty and the status order holds for all.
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
        _set_columns(counted);
        tbl->setRowCount(static_cast<int>(phones.size()));
        for (int row = 0; row < static_cast<int>(phones.size()); ++row) {
            const PhoneStatus& p = *phones[static_cast<std::size_t>(row)];
            QString when = QStringLiteral("never");
            QString result = QStringLiteral("\u2013");
            if (p.last) {
                // The age is counted up to the read's own moment. Passing both texts in one arg
                // call also keeps a percent sign in one of them from being taken for a place
                // marker.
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
                tbl->setItem(row, column, new QTableWidgetItem(cells[column]));
            // The device's own name, for the row's menu.
            tbl->item(row, 0)->setData(Qt::UserRole, QByteArray::fromStdString(p.device));
            tbl->item(row, 1)->setToolTip(state_tip);
            if (overdue) {
                // Said in words too; the colour only draws the eye.
                tbl->item(row, 1)->setForeground(QColor(QString::fromLatin1(palette.warn.data(),
                                                                                    static_cast<qsizetype>(palette.warn.size()))));
                QFont bold = tbl->font();
                bold.setBold(true);
                tbl->item(row, 1)->setFont(bold);
            }
            // A long name ends in "…" in its cell; the tooltip holds it whole,
            // as text.
            tbl->item(row, 0)->setToolTip(Qt::convertFromPlainText(cells[0], Qt::WhiteSpaceNoWrap));
        }
        // Starts again from the widths of the contents, so the gap is not added twice over
        // repeated reads. The limit on the name comes after the gap, and with an average character
        // of 7 pixels it is 112 plus the gap. _fit must come last, because it adds up the final
        // widths.
        tbl->resizeColumnsToContents();
        for (int column = 0; column < tbl->columnCount(); ++column)
            tbl->setColumnWidth(column, tbl->columnWidth(column) + TABLE_COLUMN_GAP);
        // The figures are what the dialog is for: a long name must neither
        // widen the dialog beyond them nor push them out of sight.
        const int name_max = QFontMetrics(f_body_).averageCharWidth() * PHONE_NAME_CHARS + TABLE_COLUMN_GAP;
        if (tbl->columnWidth(0) > name_max) tbl->setColumnWidth(0, name_max);
        _fit();
        if (!counted) {
            note_lbl->setText(q(presence_text(read.backup_dir, read.status->presence, !phones.empty())));
        } else {
            QString note = phones.empty() ? QStringLiteral("No phone has backed up here yet.")
                                          : QStringLiteral("Updated at %1. Right-click a phone to set its limit or "
                                                           "stop watching it.")
                                                .arg(q(local_time(read.read_at, "%H:%M:%S")));
            // The forecast needs a phone in the list and a current disk figure. With a figure but
            // no days to full, the note says that the disk is not filling up.
            if (!phones.empty() && read.health && read.health->disk.now) {
                note += QStringLiteral(" ") + (read.health->disk.days_to_full
                                                   ? QStringLiteral("At this rate the backup disk is full %1.")
                                                         .arg(q(forecast_text(read.health->disk)))
                                                   : QStringLiteral("The backup disk is not filling up."));
            }
            note_lbl->setText(note);
        }
    } else {
        note_lbl->setText(QStringLiteral("Could not read the backup folder: ") + q(read.error));
    }

    // Damage is listed whatever else the note says: it is what must not be missed.
    if (const std::string damage = damage_text(read.damage); !read.damage.damaged.empty() || !read.damage.problem.empty()) {
        // Added to the note, so it must run after the branches above. Each of them replaces the
        // whole text, which keeps the damage of earlier reads from piling up.
        note_lbl->setText(note_lbl->text() + QStringLiteral("\n") + q(damage).trimmed());
    }

    if (again_) {
        // Lowered before the call, because refresh may come straight back into `read`. With
        // `reading_` already false that call starts a thread; otherwise it would only raise this
        // flag again and nothing would be read.
        again_ = false;
        actions_.refresh();
    }
}

}  // namespace drisk::window
