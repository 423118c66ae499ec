// ServerWindow and the control socket: showing a service that another
// process runs (attached), or offering this window's own server to the other
// faces of the same user (hosting).
#include "core/folder/backup_folder_guard.h"
#include "window/dialogs/dialogs.h"
#include "window/server_window.h"
#include "service/user_paths.h"

#include <QLineEdit>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace drisk::window {
namespace {
using namespace std::chrono_literals;

// Answers a face waits for on the window's thread: most come at once; a
// change of settings restarts the service's server first.
constexpr auto QUICK_ANSWER = 5s;
constexpr auto RESTART_ANSWER = 20s;
// Events read in one go before the window draws again.
constexpr int EVENTS_PER_TURN = 500;
// After an attached service ended, how long the window looks for it to come
// back (a user unit restarts a failed service after 5 s) before it takes the
// socket: taken at once, it would keep the restarted service out.
constexpr int AWAIT_TRIES = 60;
constexpr int AWAIT_PAUSE_MS = 1000;

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

bool ServerWindow::serving() const { return attached() ? service_state_.running : server && server->running(); }

void ServerWindow::publish_state() {
    if (!control_host_) return;
    ServiceState st;
    st.pid = ::getpid();
    st.addresses = addresses_;
    st.code = model_.code;
    if (server && server->running()) {
        st.running = true;
        st.port = server->port();
        st.backup_dir = server->backup_dir().string();
        st.name = server->name();
    } else {
        if (const auto port = model_.port_number()) st.port = *port;
        st.backup_dir = model_.service_folder().string();
        st.name = model_.trimmed_name();
    }
    control_host_->publish(std::move(st), server);
    if (control_server_) control_server_->state_changed();
}

void ServerWindow::_host(ControlSocket socket) {
    if (!control_host_) control_host_ = std::make_unique<WindowControlHost>(events);
    publish_state();
    try {
        control_server_ = std::make_unique<ControlServer>(std::move(socket), *control_host_, *fan_);
    } catch (const ControlError& e) {
        log("warn", std::string(e.what()) + " This window runs without the control socket.");
    }
}

bool ServerWindow::_try_host() {
    if (control_server_) return true;
    try {
        _host(claim_control_socket());
        return true;
    } catch (const ControlBusy&) {
        return false;
    } catch (const ControlError& e) {
        log("warn", std::string(e.what()) + " This window runs without the control socket.");
        return true;  // nothing to wait for
    }
}

void ServerWindow::_attach(std::unique_ptr<ControlClient> service) {
    service_requests_ = std::move(service);
    service_requests_->set_answer_timeout(QUICK_ANSWER);
    try {
        // The place where the requests' service answered, found again.
        service_events_ = ControlClient::connect();
        if (!service_events_) throw ControlError("The service closed the connection.");
        service_events_->subscribe(true);
        service_state_ = service_requests_->state();
        service_state_.code = service_requests_->code();
    } catch (const ControlError& e) {
        _detach("warn", std::string("Could not show the background service: ") + e.what());
        return;
    }
    feed_.forget_service_backups();
    service_notifier_ = new QSocketNotifier(service_events_->fd(), QSocketNotifier::Read, root);
    QObject::connect(service_notifier_.data(), &QSocketNotifier::activated, root, [this] { _read_service(); });
    _show_service_state();
    // The service's recent lines first, then this window's word on them.
    _read_service();
    if (attached()) {
        log("info", fmt::format("This window shows the background service (PID {}), which runs the server; closing "
                                "the window leaves the service running.",
                                service_state_.pid));
    }
}

void ServerWindow::_drop_service() {
    if (service_notifier_ != nullptr) {
        // Possibly inside its own signal: deleted once that has returned.
        service_notifier_->setEnabled(false);
        service_notifier_->deleteLater();
        service_notifier_ = nullptr;
    }
    service_events_.reset();
    service_requests_.reset();
    feed_.forget_service_backups();
}

void ServerWindow::_detach(const std::string& kind, const std::string& why) {
    const ServiceState last = std::exchange(service_state_, ServiceState{});
    _drop_service();
    log(kind, why);
    // The window goes on from the values that the service last had in force
    // (and saved), not from those it had itself before.
    if (last.pid != 0) {
        if (!last.backup_dir.empty()) cfg["backup_dir"] = last.backup_dir;
        if (!last.code.empty()) cfg["code"] = last.code;
        if (!last.name.empty()) cfg["name"] = last.name;
        if (last.port > 0) cfg["port"] = last.port;
    }
    model_.take_server_values(cfg);
    _show_model();
    refresh_addresses();
    update_status();
    _update_tray();
    // Not at once: a service asked to stop still answers for a moment.
    QTimer::singleShot(AWAIT_PAUSE_MS, root.data(), [this] { _await_service(AWAIT_TRIES); });
}

void ServerWindow::_await_service(int tries_left) {
    // The user started the server here meanwhile, or a service is shown.
    if (attached() || control_server_) return;
    try {
        if (auto service = ControlClient::connect()) {
            _attach(std::move(service));
            return;
        }
    } catch (const ControlError&) {
        // One that answers badly is no service to show; go on waiting.
    }
    // None came back: from now on this window is the user's one, and a
    // second start of it finds this one. (A start of the server here takes
    // the socket at once.)
    if (tries_left <= 0) {
        _try_host();
        return;
    }
    QTimer::singleShot(AWAIT_PAUSE_MS, root.data(), [this, tries_left] { _await_service(tries_left - 1); });
}

void ServerWindow::_read_service() {
    if (!service_events_) return;
    try {
        for (int i = 0; i < EVENTS_PER_TURN; ++i) {
            auto event = service_events_->next_event(0ms);
            if (!event) return;
            _service_event(*event);
            if (!service_events_) return;
        }
        // More may wait in what was read already: the socket would not say so.
        QTimer::singleShot(0, root.data(), [this] { _read_service(); });
    } catch (const ControlError& e) {
        _detach("warn", std::string("The background service has ended (") + e.what() +
                            "). Phones cannot back up until it runs again or this window starts the server.");
    } catch (const nlohmann::json::exception& e) {
        _detach("bad", std::string("The background service sent something this window does not understand (") +
                           e.what() + "); it is no longer shown.");
    }
}

void ServerWindow::_service_event(const nlohmann::json& event) {
    const std::string what = event.value("event", std::string());
    if (what == "log") {
        const LogEntry line = log_entry_from_json(event);
        events->push(LogEvent{line.kind, line.text, line.time});
    } else if (what == "state") {
        ServiceState next = state_from_json(event.at("state"));
        // A change of state may be a new code, which "state" never carries.
        next.code = service_requests_->code();
        service_state_ = std::move(next);
        _show_service_state();
    } else if (what == "backup") {
        // Told as this window tells of its own server's backups: the
        // notification, the tray, an open Phones dialog.
        events->push(BackupEvent{backup_report_from_json(event.at("backup"))});
    } else if (what == "show") {
        // Another start of the window: this one is the user's window.
        show_window();
    } else if (what == "backups") {
        std::vector<BackupInProgress> backups;
        for (const auto& b : event.at("backups")) backups.push_back(backup_from_json(b));
        if (feed_.show_service_backups(std::move(backups))) {
            tray_.state.file_line(TrayState::Clock::now());
            _update_tray();
        }
    }
}

void ServerWindow::_show_service_state() {
    const ServiceState& st = service_state_;
    model_.folder = st.backup_dir;
    model_.code = st.code;
    model_.name = st.name;
    model_.port = std::to_string(st.port);
    _show_model();
    QStringList shown;
    for (const auto& a : st.addresses) shown << q(a);
    addr_lbl->setText(shown.isEmpty() ? QStringLiteral("No network address found") : shown.join(QStringLiteral(", ")));
    update_status();
    _update_tray();
}

void ServerWindow::_settings_edited() {
    if (!attached()) return;
    SettingsChange change;
    const std::string name = model_.trimmed_name();
    if (name.empty()) {
        model_.name = service_state_.name;
        _show_model();
    } else if (name != service_state_.name) {
        change.name = name;
    }
    const std::optional<std::int64_t> port = model_.port_number();
    if (!port || !port_in_range(*port)) {
        // Back to the service's port before the box takes the focus away.
        model_.port = std::to_string(service_state_.port);
        _show_model();
        Dialogs::show_error(root, APP_TITLE, QString::fromUtf8(PORT_RANGE_MESSAGE));
    } else if (*port != service_state_.port) {
        change.port = *port;
    }
    if (change.name || change.port) _ask_service(change);
}

void ServerWindow::_ask_service(const SettingsChange& change) {
    if (!attached()) return;
    service_requests_->set_answer_timeout(RESTART_ANSWER);
    try {
        const std::string code = service_state_.code;
        service_state_ = service_requests_->change_settings(change);
        service_state_.code = code;
    } catch (const ControlError& e) {
        // The service's own words; its old values stay, and so does the window.
        if (service_requests_) service_requests_->set_answer_timeout(QUICK_ANSWER);
        _show_service_state();
        Dialogs::show_error(root, APP_TITLE, q(e.what()));
        return;
    }
    service_requests_->set_answer_timeout(QUICK_ANSWER);
    _show_service_state();
}

void ServerWindow::_control_call(ControlCall& call) {
    std::string error;
    switch (call.what) {
        case ControlCall::What::show:
            show_window();
            return;
        case ControlCall::What::stop:
            // As the console's "stop": the window and its server end.
            quit();
            return;
        case ControlCall::What::new_code:
            try {
                _make_new_code();
            } catch (const std::exception& e) {
                error = fmt::format("The new code is in use but could not be saved: {}", e.what());
            }
            break;
        case ControlCall::What::settings:
            try {
                error = _apply_settings(call.change);
            } catch (const std::exception& e) {
                error = e.what();
            }
            break;
    }
    if (call.done) call.done(error);
}

std::string ServerWindow::_apply_settings(const SettingsChange& change) {
    if (change.port && !port_in_range(*change.port)) return PORT_RANGE_MESSAGE;
    if (server && server->running()) {
        // The host restarts the server with the change, or goes back to what
        // ran, and saves what is in use.
        std::string error;
        host_->change_settings(change, [&error](const std::string& e) { error = e; });
        _show_host_settings();
        return error;
    }
    const WindowModel old = model_;
    if (change.backup_dir) model_.folder = expand_and_absolute(*change.backup_dir);
    if (change.name) model_.name = *change.name;
    if (change.port) model_.port = std::to_string(*change.port);
    _show_model();
    try {
        save();
        // Chosen by the user in a face, as with Choose…: it may start anew.
        if (change.backup_dir) confirm_backup_folder(model_.folder);
    } catch (const std::exception& e) {
        model_ = old;
        _show_model();
        publish_state();
        return e.what();
    }
    publish_state();
    return {};
}

void ServerWindow::_show_host_settings() {
    const Settings in_use = host_->settings();
    for (const char* key : {"backup_dir", "port", "name", "code"}) {
        if (in_use.contains(key)) cfg[key] = in_use[key];
    }
    model_.take_server_values(cfg);
    _show_model();
    server = host_->server();
    if (!(server && server->running())) server.reset();
    refresh_addresses();
    update_status();
    _update_tray();
}

}  // namespace drisk::window
