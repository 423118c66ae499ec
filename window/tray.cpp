/*
 * Builds the tray icon and its menu and keeps them in step with what the window reports. build()
 * has to come first: until it has made the icon, update() and show_health() return at once.
 * update() turns the shared TrayState into a tooltip and, when the look has changed, a newly drawn
 * icon. show_health() replaces the attention lines at the top of the menu, while the backups
 * submenu reads the records itself each time it opens.
 */
#include "window/tray.h"

#include "core/records/phone_records.h"
#include "core/status/backup_status.h"
#include "service/log_text.h"
#include "window/app_title.h"
#include "window/look/palettes.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <algorithm>
#include <ctime>

namespace drisk::window {
namespace {

// While this is empty, tray_available() asks Qt at each call; a value set by
// pretend_tray_available() takes precedence.
std::optional<bool>& tray_answer() {
    static std::optional<bool> answer;  // window thread only
    return answer;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// The program's icon; receiving and problems add a dot at its lower right
// in the palette's `ok` or `bad` colour, ringed so that it shows on any
// panel colour.
QIcon tray_icon(TrayLook look) {
    const QIcon base(QStringLiteral(":/drisk-server/drisk-server.svg"));
    QIcon out;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pm = base.pixmap(size, size);
        if (pm.isNull()) {  // no SVG support: a plain square in the icon's colour
            pm = QPixmap(size, size);
            pm.fill(QColor(QString::fromLatin1(LIGHT_PALETTE.accent)));
        }
        if (look != TrayLook::idle) {
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            // The dot scales with the pixmap: at 16 px it is 8 px wide with a ring of 1 px, at 64
            // px it is 32 px wide with a ring of 4 px.
            const qreal d = size * 0.5;
            p.setPen(QPen(Qt::white, std::max(1.0, size / 16.0)));
            // A warning has its own colour; `bad` is left for a problem, since idle never gets
            // here.
            const std::string_view colour = look == TrayLook::receiving ? LIGHT_PALETTE.ok
                                            : look == TrayLook::warning ? LIGHT_PALETTE.warn
                                                                        : LIGHT_PALETTE.bad;
            p.setBrush(QColor(QString::fromLatin1(colour.data(), static_cast<qsizetype>(colour.size()))));
            p.drawEllipse(QRectF(size - d, size - d, d, d).adjusted(0.5, 0.5, -0.5, -0.5));
        }
        out.addPixmap(pm);
    }
    return out;
}

// A menu item's text: "&" would mark a shortcut letter.
QString menu_text(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

}  // namespace

bool tray_available() {
    if (tray_answer()) return *tray_answer();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void pretend_tray_available(std::optional<bool> answer) { tray_answer() = answer; }

void Tray::build(QWidget* owner, Actions actions) {
    owner_ = owner;
    actions_ = std::move(actions);
    icon = new QSystemTrayIcon(owner);
    menu = new QMenu(owner);
    // What needs attention goes above this, one line each (show_health).
    health_end_ = menu->addSeparator();
    health_end_->setVisible(false);
    show_act = menu->addAction(QStringLiteral("Show the window"));
    // `owner` is the context object, so the connection ends with it. The lambda reads actions_
    // through `this`, so the Tray must stay at its address for as long as the menu can emit.
    QObject::connect(show_act, &QAction::triggered, owner, [this] { actions_.show_window(); });
    open_act = menu->addAction(QStringLiteral("Open the backup folder"));
    QObject::connect(open_act, &QAction::triggered, owner, [this] { actions_.open_folder(); });
    backups_menu = menu->addMenu(QStringLiteral("Last backups"));
    // Filled on opening, so that the records and their ages are current.
    QObject::connect(backups_menu, &QMenu::aboutToShow, owner, [this] { _fill_backups_menu(); });
    menu->addSeparator();
    quit_act = menu->addAction(QStringLiteral("Quit"));
    QObject::connect(quit_act, &QAction::triggered, owner, [this] { actions_.quit(); });
    icon->setContextMenu(menu);
    // A click on the icon itself shows the window, as on most desktops.
    QObject::connect(icon, &QSystemTrayIcon::activated, owner, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other reasons, such as the click that asks for the context menu, do not bring up the
        // window.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) actions_.show_window();
    });
}

void Tray::update(bool running, std::int64_t port) {
    if (icon == nullptr) return;
    // The look depends on the time of this call, and no timer is set here. With no problem or
    // warning, a file at 0 s still gives receiving at 9 s and idle at 10 s, but the icon changes
    // only when update() runs again.
    const TrayLook look = state.look(TrayState::Clock::now());
    QString tip = APP_TITLE + QStringLiteral(": ");
    if (look == TrayLook::problem) {
        tip += q(state.problem());
    } else if (look == TrayLook::warning) {
        tip += q(state.attention());
    } else if (look == TrayLook::receiving) {
        tip += QStringLiteral("receiving a backup");
    } else {
        tip += running ? QStringLiteral("running on port %1").arg(port) : QStringLiteral("stopped");
    }
    icon->setToolTip(tip);
    // look_ starts empty, so the first call sets an icon; later an unchanged look saves drawing
    // six pixmaps. The tooltip is set regardless, as its text can change under the same look.
    if (look_ != look) {
        look_ = look;
        icon->setIcon(tray_icon(look));
    }
}

void Tray::show_health(const Health& health, std::int64_t now) {
    if (icon == nullptr) return;
    for (QAction* a : health_acts) {
        menu->removeAction(a);
        // Deletion waits for the event loop, so an action whose own signal led here is not
        // destroyed while it is still emitting.
        a->deleteLater();
    }
    health_acts.clear();
    const auto add = [&](const QString& text) {
        auto* a = new QAction(menu_text(text), menu);
        // Opens the dialog that says more and lets the user act on it.
        QObject::connect(a, &QAction::triggered, owner_, [this] {
            actions_.show_window();
            actions_.show_phones();
        });
        // Inserting before the separator keeps the order of the calls: phones as `health` lists
        // them, then the disk.
        menu->insertAction(health_end_, a);
        health_acts.push_back(a);
    };
    for (const PhoneHealth& p : health.phones) {
        if (p.state != PhoneState::overdue) continue;
        const QString since = p.last_complete ? q(local_minute_text(*p.last_complete))
                                              : QStringLiteral("never");
        // One arg() call fills all three places, so a "%2" inside a device name is not taken for a
        // placeholder. A phone without a complete backup reads "never (none yet)".
        add(QStringLiteral("%1 overdue: last complete backup %2 (%3)")
                .arg(q(log_text(p.device)), since,
                     p.last_complete ? q(time_ago(*p.last_complete, now)) : QStringLiteral("none yet")));
    }
    // The disk gets at most one line: not mounted hides the space warnings, and a forecast of
    // filling up is preferred to low space.
    if (health.disk.unmounted()) {
        add(QStringLiteral("Backup disk not mounted"));
    } else if (health.disk.low_space || health.disk.filling) {
        add(QStringLiteral("Backup disk: %1").arg(health.disk.filling ? QStringLiteral("full %1").arg(q(forecast_text(health.disk)))
                                                                    : QStringLiteral("little space left")));
    }
    health_end_->setVisible(!health_acts.empty());
}

void Tray::_fill_backups_menu() {
    // This also deletes the menu's own actions from the last opening, and their connections with
    // them.
    backups_menu->clear();
    std::vector<PhoneRecord> records;
    // Qt does not support exceptions leaving a slot, so a failed read becomes a disabled line
    // instead.
    try {
        records = read_records(actions_.folder());
    } catch (const std::exception& e) {
        backups_menu->addAction(menu_text(QStringLiteral("Could not read the records: ") + q(e.what())))
            ->setEnabled(false);
        return;
    }
    if (records.empty()) {
        backups_menu->addAction(QStringLiteral("No phone has backed up yet."))->setEnabled(false);
        return;
    }
    // Latest backup first; records with equal times may come in either order.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.ended > b.ended; });
    const std::int64_t now = std::time(nullptr);
    // The connection below copies the device name, because `records` is gone by the time a line is
    // chosen. It passes on the name as recorded, not the escaped text shown.
    for (const PhoneRecord& r : records) {
        // Names come from phones: controls shown as escapes, as in the log.
        const QString text = QStringLiteral("%1: %2 (%3), %4")
                                 .arg(q(log_text(r.device)),
                                      q(local_minute_text(r.ended)),
                                      q(time_ago(r.ended, now)),
                                      q(result_text(r)));
        // Choosing a phone's line browses its files.
        QObject::connect(backups_menu->addAction(menu_text(text)), &QAction::triggered, owner_,
                         [this, device = q(r.device)] { actions_.browse(device); });
    }
}

}  // namespace drisk::window
