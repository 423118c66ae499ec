#pragma once
// The desktop front end: one window showing the backup folder, the access
// code, the server's name and port, this computer's addresses, the status
// with its start/stop button, the activity log and the theme choice.
//
// Threads: everything here runs on the thread that constructed the window
// (the program's main thread, running Qt's event loop), except `log`, which
// any thread may call: it only posts on `events`. The window owns the
// settings record and the ServiceHost that runs at most one BackupServer,
// as the console's does.
//
// Two ways to run: when a service of this user already runs (the console or
// the user service), the window shows that service and its controls act on
// it through the control socket ("attached"); the service keeps running when
// the window closes. Otherwise the window runs the server itself and offers
// the control socket, as the console does, so that `drisk-server --status`
// sees it and a second start of the window brings this one to the front.
//
// The window is a front over its components, each owning its widgets: the
// activity feed (ActivityFeed), the tray (Tray), the health checks
// (HealthView), and the "Phones…" and "Warnings…" dialogs (PhonesDialog,
// WarningsDialog; "Browse…" is a BrowseDialog made when asked for). It holds
// the top bar, the folder and connection cards and the theme choice itself,
// composes the components and routes the events and actions between them.
//
// The fields (folder, code, name, port, autostart, theme) show one model,
// `model_`, which the actions change; a field is never read back. The name
// and port go into it as the user types them.
#include "service/backup_server.h"
#include "window/activity_feed.h"
#include "window/app_title.h"
#include "window/control_link.h"
#include "window/dialogs/phones_dialog.h"
#include "window/dialogs/warnings_dialog.h"
#include "window/desktop/desktop_notifier.h"
#include "window/event_queue.h"
#include "window/health_view.h"
#include "window/look/fonts.h"
#include "control/log_fan_out.h"
#include "window/log_view.h"
#include "window/desktop/login_start.h"
#include "window/look/palettes.h"
#include "core/health/phone_health.h"
#include "service/protocol.h"
#include "window/look/role_registry.h"
#include "window/look/widget_kit.h"
#include "control/service_host.h"
#include "core/settings/settings.h"
#include "window/tray.h"
#include "window/window_model.h"

#include <QFont>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class QCheckBox;
class QDialog;
class QFrame;
class QLabel;
class QAction;
class QPoint;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QStyle;
class QSystemTrayIcon;
class QTableWidget;
class QWidget;

namespace drisk::window {

inline constexpr std::chrono::milliseconds FIRST_POLL_DELAY{100};
inline constexpr std::chrono::milliseconds POLL_PERIOD{150};
inline constexpr std::chrono::milliseconds AUTOSTART_DELAY{300};
inline constexpr std::chrono::seconds THEME_SAMPLE_PAUSE{5};
// Health is worked out this long after the window opens, then every
// HEALTH_CHECK_PERIOD and after each recorded backup.
inline constexpr std::chrono::seconds FIRST_HEALTH_CHECK{2};

// Shown over the fields that are locked while the server runs.
inline constexpr const char* LOCKED_NAME_TIP = "The server is running: stop it to change its name.";
inline constexpr const char* LOCKED_PORT_TIP = "The server is running: stop it to change its port.";
inline constexpr const char* LOCKED_FOLDER_TIP = "The server is running: stop it to choose another folder.";

// The choices of "At login…"; one that cannot be made names its reason.
inline constexpr const char* LOGIN_TRAY_TEXT = "This window, hidden in the tray";
inline constexpr const char* LOGIN_TRAY_TEXT_NO_TRAY = "This window, hidden in the tray (this desktop shows no tray)";
inline constexpr const char* LOGIN_SERVICE_TEXT = "The background service (no window)";
inline constexpr const char* LOGIN_SERVICE_TEXT_NOT_INSTALLED = "The background service (no window): not installed";

// Said once, when closing the window leaves the server running in the tray.
inline constexpr const char* KEEPS_RUNNING_NOTE =
    "Drisk Server keeps running in the tray, so phones can still back up. Quit it from the tray icon's menu.";

inline constexpr const char* PORT_RANGE_MESSAGE = "Port must be a number from 1024 to 65535.";
inline constexpr const char* NEW_CODE_QUESTION =
    "Make a new access code? Phones using the old code will need the new one before their next backup.";

class ServerWindow {
public:
    // Builds the whole window (it is shown by run). Needs the QApplication.
    // Samples the desktop preference first, which may take up to ~4 s.
    // `start_hidden` (at login): where the desktop has a tray, run shows only
    // the tray icon and the server starts as if autostart were on. `found`:
    // the service to show, or the control socket to offer.
    explicit ServerWindow(Settings cfg, bool start_hidden = false, WindowStart found = find_window_start(false));
    // Stops a server that is still running and removes the window.
    ~ServerWindow();
    ServerWindow(const ServerWindow&) = delete;
    ServerWindow& operator=(const ServerWindow&) = delete;

    // Shows the window and runs the event loop until the window is closed.
    void run();

    // The log sink: posts (kind, text) on `events` and returns at once.
    // Safe from any thread; touches no widget.
    void log(const std::string& kind, const std::string& text) const;

private:
    // The tests and the screenshot tool reach the real window's widgets and
    // state through this one class (tests/window/window_probe.h); the program
    // only constructs, runs and logs.
    friend class ServerWindowProbe;

    void update_status();
    void apply_theme();
    const Palette& palette() const;
    void refresh_addresses();
    // Copies the model into `cfg` and writes the settings file. Throws
    // SettingsSaveError when the file cannot be written.
    void save();

    // The controls' actions.
    void toggle();
    void start();
    void choose_dir();
    void open_dir();
    void copy_code();
    void new_code();
    void theme_changed();
    // Where a tray icon is shown and the server runs, this hides the window
    // and the server goes on; otherwise, and after `quit`, it closes.
    void close();
    // The tray menu's actions.
    void show_window();
    void quit();
    // The "At login…" choice.
    void open_login_menu();
    void choose_login(LoginStart choice);
    // The "Phones…" dialog: each phone's last backup and what is stored.
    void show_phones();
    void refresh_phones();
    // "Warnings…": the disk warning and the thinning of old copies.
    void show_health_settings();
    void save_health_settings(const HealthSettings& chosen);
    // "Browse…": a phone's files and their copies, to get them back; the
    // first phone when none is named.
    void show_browse(const QString& phone = {});
    void show_browse_first() { show_browse(); }

    Settings cfg;
    // Runs this window's own server: the same starts, stops, restarts with
    // new settings and records of backups as the console's. Driven on this
    // thread only; its reports of backups are posted on `events`.
    std::unique_ptr<ServiceHost> host_;
    std::shared_ptr<BackupServer> server;      // the host's, as last looked at; none while stopped
    std::shared_ptr<EventQueue> events;        // shared with the service's threads and the theme watcher
    RoleRegistry roles;
    // Makes every widget of the window and its components into `roles`.
    WidgetKit kit_;
    bool system_dark = false;
    WindowModel model_;

    QPointer<QWidget> root;
    QFont f_body, f_small, f_head, f_title, f_code, f_log;
    QPushButton* toggle_btn = nullptr;
    QLabel* status_lbl = nullptr;
    QLineEdit* dir_entry = nullptr;
    QPushButton* choose_btn = nullptr;
    QPushButton* open_btn = nullptr;
    QLineEdit* code_entry = nullptr;
    QPushButton* copy_btn = nullptr;
    QPushButton* new_code_btn = nullptr;
    QLineEdit* name_entry = nullptr;
    QLineEdit* port_entry = nullptr;
    QLabel* addr_lbl = nullptr;
    QCheckBox* autostart_box = nullptr;
    ActivityFeed feed_;  // the now line and the log
    QRadioButton* theme_system_btn = nullptr;
    QRadioButton* theme_light_btn = nullptr;
    QRadioButton* theme_dark_btn = nullptr;
    QPushButton* phones_btn = nullptr;
    // Built with the window, hidden until asked for; they own their widgets.
    PhonesDialog* phones_dlg = nullptr;
    WarningsDialog* health_dlg = nullptr;  // over phones_dlg
    QPushButton* login_btn = nullptr;
    QMenu* login_menu = nullptr;
    QAction* login_nothing_act = nullptr;
    QAction* login_tray_act = nullptr;
    QAction* login_service_act = nullptr;
    // Its icon only where the desktop shows tray icons; its state always.
    Tray tray_;

    // Widget factories (the kit's): each registers what it creates with a role.
    template <class W>
    W* reg(W* widget, const char* role, const char* on = "surface") {
        return kit_.reg(widget, role, on);
    }
    QLabel* label(QWidget* parent, const QString& text, const char* role = "text", const char* on = "surface",
                  const QFont* font = nullptr);
    QPushButton* button(QWidget* parent, const QString& text, void (ServerWindow::*action)(), bool primary = false,
                        const char* on = "surface");
    QLineEdit* entry(QWidget* parent, const QString& text, int width_chars = 20, const QFont* font = nullptr,
                     bool read_only = false);
    struct Card {
        QFrame* outer;
        QFrame* inner;
    };
    Card card(QWidget* parent, const QString& title, const QString& note = {});
    QRadioButton* theme_button(QWidget* parent, const QString& text, const char* value);

    void _build();
    void _fit_notes();
    void _build_top_bar();
    void _build_folder_card();
    void _build_connection_card();
    void _build_activity_card();
    void _build_bottom_bar();
    // The fields as the model has them.
    void _show_model();
    void _build_dialogs();
    void _build_login_menu();
    void _build_tray();
    // The tray's icon and tooltip as the state and the server are now.
    void _update_tray();

    // Is every phone safe? One check of `health_` (see HealthView), on the
    // folder shown, then the tray as it says.
    void check_health();
    // The clock of the health checks (tests set it).
    std::function<std::int64_t()> clock_;

    // Runs an action from a control. A failed save ends the action with a
    // `bad` line; Qt must never see an exception from an event handler.
    void _guarded(void (ServerWindow::*action)());
    void _guarded(const std::function<void()>& action);

    void _poll();

    // --- The control socket --------------------------------------------------
    // Showing a service that another process runs.
    bool attached() const { return service_requests_ != nullptr; }
    // The server shown runs: this window's own, or the attached service's.
    bool serving() const;
    // Hosting: what the socket tells the other faces, after every change.
    void publish_state();
    void _host(ControlSocket socket);
    // Offers the socket when nothing holds it now; false when something does.
    bool _try_host();
    // After a service went away: shows it again if it comes back soon, else
    // offers the socket.
    void _await_service(int tries_left);
    void _attach(std::unique_ptr<ControlClient> service);
    // Back to this window's own, stopped server; `why` goes to the log.
    void _detach(const std::string& kind, const std::string& why);
    void _drop_service();
    void _read_service();
    void _service_event(const nlohmann::json& event);
    void _show_service_state();
    // Attached: a name or port typed into its entry goes to the service.
    void _settings_edited();
    void _ask_service(const SettingsChange& change);
    // Hosting: a request of another face, on this thread.
    void _control_call(ControlCall& call);
    std::string _apply_settings(const SettingsChange& change);
    // After the host changed its server: the fields, the status and the tray.
    void _show_host_settings();
    void _make_new_code();

    static void _watch_system_theme(std::shared_ptr<EventQueue> events);
    // Fills the dialog from a status read by refresh_phones.
    void _show_status(const StatusEvent& status);
    // The Phones… row's menu: the phone's limit, or stop watching it.
    void set_phone_watch_of(const std::string& device, std::optional<std::int64_t> limit, bool watched);

    DesktopNotifier notifier;
    HealthView health_;

    bool tray_told_ = false;             // KEEPS_RUNNING_NOTE said
    bool quitting_ = false;
    bool start_hidden_ = false;
    QFrame* top_bar_ = nullptr;
    int login_slot_ = 0;  // where "At login…" goes in the top bar's layout

    LogSink sink_;
    QStyle* indicator_style_ = nullptr;  // owned by root

    // Every line the window logs: its own activity log, and the faces that
    // watch this window's service.
    std::shared_ptr<LogFanOut> fan_;
    std::vector<std::string> addresses_;  // as refresh_addresses last found them
    // The cards' titles and notes: the notes give way to the log in a short
    // window, and their text then shows in the title's tooltip.
    std::vector<std::pair<QLabel*, QLabel*>> card_notes_;
    // Hosting (this window runs the service).
    std::unique_ptr<WindowControlHost> control_host_;
    std::unique_ptr<ControlServer> control_server_;
    // Attached: one connection for requests, one that carries the service's
    // log and state, read when its socket is readable.
    std::unique_ptr<ControlClient> service_requests_;
    std::unique_ptr<ControlClient> service_events_;
    QPointer<QSocketNotifier> service_notifier_;
    ServiceState service_state_;
};

}  // namespace drisk::window
