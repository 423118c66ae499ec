// ServerWindow: the tray icon, where the desktop shows one, and the choice
// of what starts at login.
#include "core/status/backup_status.h"
#include "service/log_text.h"
#include "window/look/palettes.h"
#include "core/records/phone_records.h"
#include "window/server_window.h"
#include "service/user_paths.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QLineEdit>
#include <QSystemTrayIcon>

#include <algorithm>
#include <ctime>

namespace drisk::window {
namespace {

// Returned by reference, so that pretend_tray_available writes the same value tray_available
// reads.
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
    // Each size gets its own drawing, so the dot and its ring keep their proportions instead of
    // being scaled from one picture.
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pm = base.pixmap(size, size);
        if (pm.isNull()) {  // no SVG support: a plain square in the icon's colour
            pm = QPixmap(size, size);
            pm.fill(QColor(QString::fromLatin1(LIGHT_PALETTE.accent)));
        }
        if (look != TrayLook::idle) {
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            // The dot covers the lower right quarter: at size 16 it is 8 wide and starts at (8, 8)
            // with a ring 1 wide; at 64 it is 32 wide with a ring 4 wide.
            const qreal d = size * 0.5;
            p.setPen(QPen(Qt::white, std::max(1.0, size / 16.0)));
            // Idle was ruled out above, so what remains after receiving and warning is a problem.
            const std::string_view colour = look == TrayLook::receiving ? LIGHT_PALETTE.ok
                                            : look == TrayLook::warning ? LIGHT_PALETTE.warn
                                                                        : LIGHT_PALETTE.bad;
            // A string_view need not end in a zero byte, so its length is passed along.
            p.setBrush(QColor(QString::fromLatin1(colour.data(), static_cast<qsizetype>(colour.size()))));
            // The inset of half a pixel makes room for the outer half of a ring 1 wide, which
            // would otherwise be cut off at the icon's edge.
            p.drawEllipse(QRectF(size - d, size - d, d, d).adjusted(0.5, 0.5, -0.5, -0.5));
        }
        out.addPixmap(pm);
    }
    return out;
}

// A menu item's text: "&" would mark a shortcut letter.
QString menu_text(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

}  // namespace

// A pretended answer wins; without one the desktop is asked anew on each call, as nothing is
// cached here.
bool tray_available() {
    if (tray_answer()) return *tray_answer();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

// An empty optional goes back to asking the desktop.
void pretend_tray_available(std::optional<bool> answer) { tray_answer() = answer; }

// Builds the icon and its menu, both owned by root. Where this has not run and `tray` is null,
// _update_tray and _update_tray_health do nothing, so their callers need no test of their own.
void ServerWindow::_build_tray() {
    tray = new QSystemTrayIcon(root);
    tray_menu = new QMenu(root);
    // What needs attention goes above this, one line each (_update_tray_health).
    tray_health_end_ = tray_menu->addSeparator();
    tray_health_end_->setVisible(false);
    tray_show_act = tray_menu->addAction(QStringLiteral("Show the window"));
    QObject::connect(tray_show_act, &QAction::triggered, root, [this] { show_window(); });
    tray_open_act = tray_menu->addAction(QStringLiteral("Open the backup folder"));
    QObject::connect(tray_open_act, &QAction::triggered, root, [this] { _guarded(&ServerWindow::open_dir); });
    tray_backups_menu = tray_menu->addMenu(QStringLiteral("Last backups"));
    // Filled each time it opens, so that the records and the "ago" times are current.
    QObject::connect(tray_backups_menu, &QMenu::aboutToShow, root, [this] { _fill_backups_menu(); });
    tray_menu->addSeparator();
    tray_quit_act = tray_menu->addAction(QStringLiteral("Quit"));
    QObject::connect(tray_quit_act, &QAction::triggered, root, [this] { quit(); });
    // The icon does not take ownership of the menu; root keeps it.
    tray->setContextMenu(tray_menu);
    // A click on the icon itself shows the window, as on most desktops.
    QObject::connect(tray, &QSystemTrayIcon::activated, root, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) show_window();
    });
    // Before show(), so that the icon does not appear without its tooltip.
    _update_tray();
    tray->show();
}

// Brings the icon and tooltip in line with tray_state_. It has to be called after each change to
// that state, and also as time passes, because the look depends on the current moment.
void ServerWindow::_update_tray() {
    if (tray == nullptr) return;
    const TrayLook look = tray_state_.look(TrayState::Clock::now());
    const bool running = serving();
    // Attached, the port is the service's; otherwise it is that of the window's own server, which
    // must exist whenever serving() is true. The 0 is never shown, since the tooltip then says
    // "stopped".
    const std::int64_t port = attached() ? service_state_.port : running ? server->port() : 0;
    QString tip = APP_TITLE + QStringLiteral(": ");
    if (look == TrayLook::problem) {
        tip += q(tray_state_.problem());
    } else if (look == TrayLook::warning) {
        tip += q(tray_state_.attention());
    } else if (look == TrayLook::receiving) {
        tip += QStringLiteral("receiving a backup");
    } else {
        tip += running ? QStringLiteral("running on port %1").arg(port) : QStringLiteral("stopped");
    }
    tray->setToolTip(tip);
    // The tooltip is set each time, as its text can change under the same look. The icon is
    // redrawn in all its sizes only when the look itself changes.
    if (tray_look_ != look) {
        tray_look_ = look;
        tray->setIcon(tray_icon(look));
    }
}

// Replaces the health lines at the top of the menu with those for `health`; check_health calls it
// after each successful reading.
void ServerWindow::_update_tray_health(const Health& health, std::int64_t now) {
    if (tray == nullptr) return;
    for (QAction* a : tray_health_acts_) {
        tray_menu->removeAction(a);
        // The line leaves the menu at once but is destroyed only back in the event loop, so an
        // action whose handler is still running is not deleted under it.
        a->deleteLater();
    }
    // Without this the next call would touch actions that are already deleted.
    tray_health_acts_.clear();
    const auto add = [&](const QString& text) {
        auto* a = new QAction(menu_text(text), tray_menu);
        // Opens the dialog that says more and lets the user act on it.
        QObject::connect(a, &QAction::triggered, root, [this] {
            show_window();
            show_phones();
        });
        // Inserting before the same separator each time keeps the order of the calls: the phones
        // as listed in health, then the disk.
        tray_menu->insertAction(tray_health_end_, a);
        tray_health_acts_.push_back(a);
    };
    for (const PhoneHealth& p : health.phones) {
        if (p.state != PhoneState::overdue) continue;
        const QString since = p.last_complete ? q(local_minute_text(*p.last_complete))
                                              : QStringLiteral("never");
        // A phone without a complete backup reads "last complete backup never (none yet)". All
        // three texts go into one arg() call, so a "%2" inside a phone's name is not taken for a
        // placeholder.
        add(QStringLiteral("%1 overdue: last complete backup %2 (%3)")
                .arg(q(log_text(p.device)), since,
                     p.last_complete ? q(time_ago(*p.last_complete, now)) : QStringLiteral("none yet")));
    }
    // At most one line for the disk: not mounted hides the space warnings, and a forecast of when
    // it fills up is preferred to "little space left".
    if (health.disk.unmounted()) {
        add(QStringLiteral("Backup disk not mounted"));
    } else if (health.disk.low_space || health.disk.filling) {
        add(QStringLiteral("Backup disk: %1").arg(health.disk.filling ? QStringLiteral("full %1").arg(q(forecast_text(health.disk)))
                                                                    : QStringLiteral("little space left")));
    }
    tray_health_end_->setVisible(!tray_health_acts_.empty());
}

// Lists the records of the folder in dir_entry, the same one check_health reads. The reading is
// done on the window's thread while the menu opens.
void ServerWindow::_fill_backups_menu() {
    tray_backups_menu->clear();
    std::vector<PhoneRecord> records;
    try {
        records = read_records(expand_and_absolute(dir_entry->text().toStdString()));
    } catch (const std::exception& e) {
        // An exception must not escape into Qt's event handling, so the failure becomes a greyed
        // line in the menu.
        tray_backups_menu->addAction(menu_text(QStringLiteral("Could not read the records: ") + q(e.what())))
            ->setEnabled(false);
        return;
    }
    if (records.empty()) {
        tray_backups_menu->addAction(QStringLiteral("No phone has backed up yet."))->setEnabled(false);
        return;
    }
    // Latest end first; records that ended at the same second may come in either order.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.ended > b.ended; });
    const std::int64_t now = std::time(nullptr);
    // The line shows the name escaped, but its handler keeps r.device as recorded, because
    // show_browse needs the real name and not its display form.
    for (const PhoneRecord& r : records) {
        // Names come from phones: controls shown as escapes, as in the log.
        const QString text = QStringLiteral("%1: %2 (%3), %4")
                                 .arg(q(log_text(r.device)),
                                      q(local_minute_text(r.ended)),
                                      q(time_ago(r.ended, now)),
                                      q(result_text(r)));
        // Choosing a phone's line browses its files.
        QObject::connect(tray_backups_menu->addAction(menu_text(text)), &QAction::triggered, root,
                         [this, device = q(r.device)] { show_browse(device); });
    }
}

// The icon is updated right after seen(), not left until the next poll. show() alone would not
// bring a window that is already open to the front, hence raise() and activateWindow().
void ServerWindow::show_window() {
    tray_state_.seen();
    _update_tray();
    root->show();
    root->raise();
    root->activateWindow();
}

void ServerWindow::quit() {
    // Set before close(), so that the flag already stands while the closing is handled.
    quitting_ = true;
    close();
}

// Builds the three items once; open_login_menu sets their marks, texts and enabled state before
// each showing.
void ServerWindow::_build_login_menu() {
    login_menu = new QMenu(root);
    // Coloured with the window by apply_theme: as a window of its own it
    // would draw with the desktop's palette, where a greyed choice is barely
    // readable. The reasons are in the items' text; the tooltips add detail.
    login_menu->setToolTipsVisible(true);
    // An action group is exclusive by default: checking one item unchecks the others.
    auto* group = new QActionGroup(login_menu);
    auto add = [&](const char* text, LoginStart choice) {
        QAction* a = login_menu->addAction(QString::fromUtf8(text));
        a->setCheckable(true);
        group->addAction(a);
        // triggered comes from the user's choice and not from setChecked, so the marks set in
        // open_login_menu do not run choose_login.
        QObject::connect(a, &QAction::triggered, root, [this, choice] {
            try {
                choose_login(choice);
            } catch (const std::exception& e) {
                // After a failure the clicked item stays marked until open_login_menu reads the
                // real state again.
                log("bad", e.what());
            }
        });
        return a;
    };
    login_nothing_act = add("Nothing", LoginStart::nothing);
    login_tray_act = add(LOGIN_TRAY_TEXT, LoginStart::tray);
    login_service_act = add(LOGIN_SERVICE_TEXT, LoginStart::service);
}

void ServerWindow::open_login_menu() {
    // Read each time: the user may have changed either outside the window.
    const LoginState state = read_login_state();
    login_nothing_act->setChecked(state.chosen == LoginStart::nothing);
    login_tray_act->setChecked(state.chosen == LoginStart::tray);
    login_service_act->setChecked(state.chosen == LoginStart::service);
    // A choice that cannot be made says why in its own text, which needs no
    // pointer resting on it.
    const bool tray_choice = tray != nullptr || state.chosen == LoginStart::tray;
    // With no tray but the tray already chosen, the item stays enabled with its usual text, and
    // only the tooltip tells that no icon is shown.
    login_tray_act->setEnabled(tray_choice);
    login_tray_act->setText(QString::fromUtf8(tray_choice ? LOGIN_TRAY_TEXT : LOGIN_TRAY_TEXT_NO_TRAY));
    login_tray_act->setToolTip(tray != nullptr ? QString() : QStringLiteral("This desktop shows no tray icons."));
    // Unlike the tray choice, this one is greyed without the unit even if it is the current
    // choice.
    login_service_act->setEnabled(state.service_installed);
    login_service_act->setText(
        QString::fromUtf8(state.service_installed ? LOGIN_SERVICE_TEXT : LOGIN_SERVICE_TEXT_NOT_INSTALLED));
    login_service_act->setToolTip(state.service_installed
                                      ? QString()
                                      : QStringLiteral("The systemd user unit %1 is not installed on this computer; "
                                                       "the drisk-server package installs it.")
                                            .arg(QString::fromLatin1(USER_UNIT)));
    // Opens at the button's lower left corner; popup() returns at once, without waiting for a
    // choice.
    login_menu->popup(login_btn->mapToGlobal(QPoint(0, login_btn->height())));
}

void ServerWindow::choose_login(LoginStart choice) {
    // If this throws, nothing below is logged as done; the menu's handler catches the exception
    // and logs it instead.
    set_login_start(choice, QCoreApplication::applicationFilePath().toStdString());
    switch (choice) {
    case LoginStart::nothing:
        log("info", "Nothing starts at login.");
        break;
    case LoginStart::tray:
        log("info", "At login, this window starts hidden in the tray and starts the server.");
        break;
    case LoginStart::service:
        log("info", "At login, the background service starts the server, without a window.");
        break;
    }
}

}  // namespace drisk::window
