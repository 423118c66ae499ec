// ServerWindow: showing the window from the tray, quitting, and the choice
// of what starts at login.
#include "window/server_window.h"
#include "service/user_paths.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QMenu>
#include <QPushButton>

namespace drisk::window {

void ServerWindow::show_window() {
    tray_.state.seen();
    _update_tray();
    root->show();
    root->raise();
    root->activateWindow();
}

void ServerWindow::quit() {
    quitting_ = true;
    close();
}

void ServerWindow::_build_login_menu() {
    login_menu = new QMenu(root);
    // Coloured with the window by apply_theme: as a window of its own it
    // would draw with the desktop's palette, where a greyed choice is barely
    // readable. The reasons are in the items' text; the tooltips add detail.
    login_menu->setToolTipsVisible(true);
    auto* group = new QActionGroup(login_menu);
    auto add = [&](const char* text, LoginStart choice) {
        QAction* a = login_menu->addAction(QString::fromUtf8(text));
        a->setCheckable(true);
        group->addAction(a);
        QObject::connect(a, &QAction::triggered, root, [this, choice] {
            try {
                choose_login(choice);
            } catch (const std::exception& e) {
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
    const bool tray_choice = tray_.shown() || state.chosen == LoginStart::tray;
    login_tray_act->setEnabled(tray_choice);
    login_tray_act->setText(QString::fromUtf8(tray_choice ? LOGIN_TRAY_TEXT : LOGIN_TRAY_TEXT_NO_TRAY));
    login_tray_act->setToolTip(tray_.shown() ? QString() : QStringLiteral("This desktop shows no tray icons."));
    login_service_act->setEnabled(state.service_installed);
    login_service_act->setText(
        QString::fromUtf8(state.service_installed ? LOGIN_SERVICE_TEXT : LOGIN_SERVICE_TEXT_NOT_INSTALLED));
    login_service_act->setToolTip(state.service_installed
                                      ? QString()
                                      : QStringLiteral("The systemd user unit %1 is not installed on this computer; "
                                                       "the drisk-server package installs it.")
                                            .arg(QString::fromLatin1(USER_UNIT)));
    login_menu->popup(login_btn->mapToGlobal(QPoint(0, login_btn->height())));
}

void ServerWindow::choose_login(LoginStart choice) {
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
