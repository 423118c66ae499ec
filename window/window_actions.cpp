// ServerWindow: saving and the actions behind the controls.
#include "service/access_code.h"
#include "core/folder/backup_folder_guard.h"
#include "window/dialogs/browse_dialog.h"
#include "window/dialogs/dialogs.h"
#include "window/server_window.h"
#include "service/log_text.h"
#include "service/user_paths.h"
#include "core/settings/health_settings.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSystemTrayIcon>

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <system_error>

namespace drisk::window {
namespace {

std::string s(const QString& text) { return text.toStdString(); }

}  // namespace

// Writing the settings file failed during an action; the action stops there.
struct SettingsSaveError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void ServerWindow::_guarded(void (ServerWindow::*action)()) { _guarded([this, action] { (this->*action)(); }); }

void ServerWindow::_guarded(const std::function<void()>& action) {
    try {
        action();
    } catch (const SettingsSaveError& e) {
        log("bad", std::string("Could not save the settings: ") + e.what());
    } catch (const std::exception& e) {
        log("bad", e.what());
    }
}

void ServerWindow::save() {
    if (attached()) {
        // The service owns the folder, code, name and port, and saves them
        // itself; the window adds only its own choices to what it saved.
        Settings next = cfg;
        std::error_code ec;
        if (std::filesystem::exists(config_path(), ec)) {
            ConfigReading on_disk = read_config();
            if (!on_disk.problem.empty()) throw SettingsSaveError(on_disk.problem);
            next = std::move(on_disk.cfg);
        }
        next["theme"] = model_.theme;
        if (cfg.contains("theme_chosen")) next["theme_chosen"] = cfg["theme_chosen"];
        next["autostart"] = model_.autostart;
        // The warnings and the thinning are set here too; the service reads them.
        for (const char* key : {"disk_warning_days", "disk_warning_free_percent", "previous_versions_thinning",
                                "previous_versions_max_gb"}) {
            if (cfg.contains(key)) next[key] = cfg[key];
        }
        try {
            save_config(next);
        } catch (const std::exception& e) {
            throw SettingsSaveError(e.what());
        }
        cfg = std::move(next);
        return;
    }
    model_.put_into(cfg);  // a blank name is saved as the host's; the model keeps it blank
    // The record the host starts from and saves its changes into.
    host_->use_settings(cfg);
    try {
        save_config(cfg);
    } catch (const std::exception& e) {
        throw SettingsSaveError(e.what());
    }
}

void ServerWindow::start() {
    if (!control_server_) {
        // A service started since this window opened (or it was still
        // ending): show it rather than meet it on its port.
        try {
            if (auto service = ControlClient::connect()) {
                _attach(std::move(service));
                return;
            }
        } catch (const ControlError& e) {
            log("warn", e.what());
        }
        _try_host();
    }
    const std::optional<std::int64_t> port = model_.port_number();
    if (!port || !port_in_range(*port)) {
        Dialogs::show_error(root, APP_TITLE, QString::fromUtf8(PORT_RANGE_MESSAGE));
        return;
    }
    save();
    try {
        host_->start();
    } catch (const UnmountedFolderError& e) {
        // The port is not the problem here, and the way on is this window's.
        log("bad", e.problem + " Mount it and start again; if this is meant to be a new backup folder, choose it "
                               "again with Choose\u2026.");
        return;
    } catch (const BackupFolderError& e) {
        // The folder is the problem, not the port.
        log("bad", std::string(e.what()) + " Choose another folder with Choose\u2026 and start again.");
        return;
    } catch (const std::runtime_error& e) {
        const std::string failed = "Could not start on port " + std::to_string(*port) + ": " + e.what();
        const bool busy = dynamic_cast<const PortBusyError*>(&e) != nullptr;
        log("bad", busy ? failed + " Enter a free port from 1024 to 65535 and start again, or end that program."
                        : failed);
        return;
    }
    server = host_->server();
    tray_.state.seen();
    refresh_addresses();
    update_status();
    _update_tray();
}

void ServerWindow::toggle() {
    if (attached()) {
        if (service_state_.running) {
            // The service ends; this window may then run the server itself.
            service_requests_->stop();
            _detach("info", "The background service was asked to stop; it ends now.");
        } else {
            // Its server could not start with its settings: try them again.
            _ask_service({});
        }
        return;
    }
    if (server && server->running()) {
        host_->stop_server();  // blocks for at most 2 s per loop; logs "Server stopped."
        server.reset();
        update_status();
        _update_tray();
    } else {
        start();
    }
}

void ServerWindow::choose_dir() {
    const QString start_in = QString::fromStdString((model_.folder.empty() ? home_dir() : model_.folder).string());
    const auto picked = Dialogs::choose_folder(root, QStringLiteral("Choose the backup folder"), start_in);
    if (!picked) return;
    if (attached()) {
        _ask_service({.backup_dir = s(*picked)});
        return;
    }
    model_.folder = expand_and_absolute(s(*picked));
    _show_model();
    save();
    // Choosing a folder, even the same one again, says it may start anew.
    confirm_backup_folder(model_.folder);
}

void ServerWindow::open_dir() {
    // The same folder the service writes to: "~" expanded, made absolute.
    const std::filesystem::path folder = model_.service_folder();
    // A folder used before whose disk is not mounted is not made anew on
    // the empty mount point, and each reason for opening nothing is said.
    try {
        check_backup_folder(folder);
    } catch (const UnmountedFolderError& e) {
        log("warn", e.problem + " Mount it, then open it again.");
        return;
    }
    std::error_code ec;
    const auto status = std::filesystem::status(folder, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        log("warn", "The backup folder " + folder.string() + " is not a folder. Choose another with Choose\u2026.");
        return;
    }
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        log("warn", "The backup folder " + folder.string() + " cannot be made (" + ec.message() + ").");
        return;
    }
    if (!Dialogs::start_detached(QStringLiteral("xdg-open"), {QString::fromStdString(folder.string())})) {
        log("warn", "xdg-open is not available to open the folder. Open " + folder.string() +
                        " in a file manager, or install xdg-utils.");
    }
}

void ServerWindow::copy_code() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(model_.code));
    feed_.say(QStringLiteral("Access code copied."));
}

void ServerWindow::new_code() {
    if (!Dialogs::ask_yes_no(root, APP_TITLE, QString::fromUtf8(NEW_CODE_QUESTION))) return;
    if (attached()) {
        // The service makes it, saves it and logs it.
        service_state_.code = service_requests_->new_code();
        model_.code = service_state_.code;
        _show_model();
        return;
    }
    _make_new_code();
}

void ServerWindow::_make_new_code() {
    const std::string code = new_access_code();
    model_.code = code;
    _show_model();
    // Connections that begin from now on need the new code.
    host_->use_code(code);
    publish_state();
    save();
    log("info", "New access code created.");
}

void ServerWindow::theme_changed() {
    cfg["theme_chosen"] = true;
    save();
    apply_theme();
}

void ServerWindow::close() {
    if (attached()) {
        // The service goes on without a window; nothing of it stops here.
        try {
            save();
        } catch (const SettingsSaveError& e) {
            std::cerr << "Could not save the settings: " << e.what() << std::endl;
        }
        _drop_service();
        phones_dlg->hide();
        if (root) root->deleteLater();
        return;
    }
    if (tray_.shown() && !quitting_ && server && server->running()) {
        // Phones can go on backing up; the tray icon brings the window back.
        try {
            save();
        } catch (const SettingsSaveError& e) {
            log("bad", std::string("Could not save the settings: ") + e.what());
        }
        phones_dlg->hide();
        root->hide();
        if (!tray_told_) {
            tray_told_ = true;
            log("info", KEEPS_RUNNING_NOTE);
            // Through the window's own notifier, so that it comes under the
            // same application name as the backup notifications.
            notifier.notify({.summary = APP_TITLE, .body = QString::fromUtf8(KEEPS_RUNNING_NOTE), .category = {}});
        }
        return;
    }
    try {
        save();
    } catch (const SettingsSaveError& e) {
        // The log is not shown any more; the terminal is the last place.
        std::cerr << "Could not save the settings: " << e.what() << std::endl;
    }
    // From here on no other face finds this window: a second start runs
    // on its own, --headless may start.
    control_server_.reset();
    host_->stop_server();
    server.reset();
    // The process ends with the window: phones still sending are cut now,
    // logged and recorded (the log is not shown any more, the records stay).
    end_all_connections();
    if (root) root->deleteLater();
}

// --- The dialogs ----------------------------------------------------------

void ServerWindow::show_phones() {
    refresh_phones();
    phones_dlg->show();
    phones_dlg->raise();
    phones_dlg->activateWindow();
}

void ServerWindow::refresh_phones() {
    // The folder that the service writes to, as "Open" finds it.
    phones_dlg->read(model_.service_folder(), read_health_settings(cfg).settings, clock_(), events);
}

void ServerWindow::_show_status(const StatusEvent& read) { phones_dlg->show_status(read, palette()); }

void ServerWindow::set_phone_watch_of(const std::string& device, std::optional<std::int64_t> limit, bool watched) {
    try {
        if (!set_phone_watch(model_.service_folder(), device, limit, watched)) return;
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

void ServerWindow::check_health() {
    // An attached service logs its own health lines and settings problems.
    health_.check(
        {.now = clock_(),
         .folder = model_.service_folder(),
         .logs_here = !attached(),
         .serving = serving(),
         .store = host_ ? host_->store() : nullptr},
        cfg);
    _update_tray();
}

void ServerWindow::show_health_settings() { health_dlg->open_with(read_health_settings(cfg).settings); }

void ServerWindow::save_health_settings(const HealthSettings& chosen) {
    put_health_settings(cfg, chosen);
    save();
    log("info", "The warnings and the thinning of old copies are saved.");
    check_health();
}

void ServerWindow::show_browse(const QString& phone) {
    // One Browse at a time: asked again, it comes forward on that phone.
    const auto open_ones = BrowseDialog::open_over(root);
    if (BrowseDialog* open = open_ones.isEmpty() ? nullptr : open_ones.front(); open != nullptr && !open->isHidden()) {
        if (!phone.isEmpty()) open->show_phone(phone);
        open->raise();
        open->activateWindow();
        return;
    }
    // The folder that the service writes to, as "Open" finds it. Each
    // Browse reads anew, and goes when closed.
    auto* dialog = new BrowseDialog(root, model_.service_folder(), phone);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFont(f_body);
    dialog->restyle(palette());
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

}  // namespace drisk::window
