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
// Qt widgets hold their own values, so the fields (folder, code, name, port,
// autostart) live in their widgets; only the theme choice, which may be a
// text that no radio button shows, is kept beside them in `theme_var`.
#include "service/backup_server.h"
#include "window/control_link.h"
#include "window/desktop/desktop_notifier.h"
#include "window/event_queue.h"
#include "window/look/fonts.h"
#include "control/log_fan_out.h"
#include "window/log_view.h"
#include "window/desktop/login_start.h"
#include "window/look/palettes.h"
#include "core/health/phone_health.h"
#include "service/protocol.h"
#include "window/look/role_registry.h"
#include "control/service_host.h"
#include "core/settings/settings.h"
#include "window/tray_state.h"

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

inline constexpr int MAX_LOG_LINES = 3000;
inline constexpr std::chrono::milliseconds FIRST_POLL_DELAY{100};
inline constexpr std::chrono::milliseconds POLL_PERIOD{150};
inline constexpr std::chrono::milliseconds AUTOSTART_DELAY{300};
inline constexpr std::chrono::seconds THEME_SAMPLE_PAUSE{5};
// Health is worked out this long after the window opens, then every
// HEALTH_CHECK_PERIOD and after each recorded backup.
inline constexpr std::chrono::seconds FIRST_HEALTH_CHECK{2};

// The window's title and the title of its message boxes.
inline const QString APP_TITLE = QString::fromUtf8(APP_NAME.data(), static_cast<qsizetype>(APP_NAME.size()));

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

// Whether the desktop shows tray icons. Tests may answer instead; nullopt
// asks the desktop again.
bool tray_available();
void pretend_tray_available(std::optional<bool> answer);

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
    // Copies the fields into `cfg` and writes the settings file. Throws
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
    void close_phones();
    // "Warnings…": the disk warning and the thinning of old copies. Save
    // refuses a value that cannot be used with a sentence, saving nothing.
    void show_health_settings();
    void save_health_settings();
    void close_health_settings();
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
    bool system_dark = false;
    std::string theme_var;                     // "system", "light", "dark" or whatever the file held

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
    QLabel* now_lbl = nullptr;
    LogView* log_txt = nullptr;
    QRadioButton* theme_system_btn = nullptr;
    QRadioButton* theme_light_btn = nullptr;
    QRadioButton* theme_dark_btn = nullptr;
    QPushButton* phones_btn = nullptr;
    QDialog* phones_dlg = nullptr;  // built with the window, hidden until asked for
    QLabel* phones_dir_lbl = nullptr;
    QTableWidget* phones_tbl = nullptr;
    QLabel* phones_note_lbl = nullptr;
    QPushButton* phones_refresh_btn = nullptr;
    QPushButton* phones_close_btn = nullptr;
    QPushButton* phones_settings_btn = nullptr;  // opens health_dlg
    // The disk warning and the thinning of old copies (config.json's keys).
    QDialog* health_dlg = nullptr;
    QLineEdit* disk_days_entry = nullptr;
    QLineEdit* disk_free_entry = nullptr;
    QCheckBox* thinning_box = nullptr;
    QLineEdit* keep_all_entry = nullptr;
    QLineEdit* keep_daily_entry = nullptr;
    QLineEdit* keep_weekly_entry = nullptr;
    QCheckBox* cap_box = nullptr;
    QLineEdit* cap_entry = nullptr;
    QLabel* health_error_lbl = nullptr;
    QPushButton* health_save_btn = nullptr;
    QPushButton* health_cancel_btn = nullptr;
    QPushButton* phones_browse_btn = nullptr;
    QPushButton* login_btn = nullptr;
    QMenu* login_menu = nullptr;
    QAction* login_nothing_act = nullptr;
    QAction* login_tray_act = nullptr;
    QAction* login_service_act = nullptr;
    // Only where the desktop shows tray icons; none otherwise.
    QSystemTrayIcon* tray = nullptr;
    QMenu* tray_menu = nullptr;
    QAction* tray_show_act = nullptr;
    QAction* tray_open_act = nullptr;
    QMenu* tray_backups_menu = nullptr;
    QAction* tray_quit_act = nullptr;

    // Widget factories: each registers what it creates with a role.
    template <class W>
    W* reg(W* widget, const char* role, const char* on = "surface");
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
    void _build_phones_dialog();
    void _build_health_dialog();
    // The fields as settings; a sentence when one cannot be used.
    std::string _health_settings_from_fields(HealthSettings& out);
    void _build_login_menu();
    void _build_tray();
    void _update_tray();
    void _fill_backups_menu();
    void _update_tray_health(const Health& health, std::int64_t now);

    // Is every phone safe? Works out the health of the phones and the disk
    // of the folder shown, and says what is due: the tray's warning and its
    // lines, a notification per overdue phone a day (replacing the last),
    // and, unless an attached service logs it itself, a line in the log.
    // Thins old copies once a day when this window runs the server and the
    // settings ask for it.
    void check_health();
    // The clock of the health checks (tests set it).
    std::function<std::int64_t()> clock_;
    HealthNotices health_notices_;
    std::string health_problems_said_;
    std::int64_t last_thinning_ = -1;
    QAction* tray_health_end_ = nullptr;
    std::vector<QAction*> tray_health_acts_;

    // Runs an action from a control. A failed save ends the action with a
    // `bad` line; Qt must never see an exception from an event handler.
    void _guarded(void (ServerWindow::*action)());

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
    void _fit_phones_dialog();
    void _set_phones_columns(bool counted);
    // The row's menu: the phone's limit, or stop watching it.
    void _phone_menu(const QPoint& at);
    void set_phone_watch_of(const std::string& device, std::optional<std::int64_t> limit, bool watched);

    DesktopNotifier notifier;
    // One status read at a time; a refresh asked for meanwhile runs after it.
    bool status_reading_ = false;
    bool status_again_ = false;

    TrayState tray_state_;
    // Stored files the service found damaged since the window started, and
    // how many of them the notification tells of.
    std::size_t damage_found_ = 0;
    std::size_t damage_notified_ = 0;
    std::optional<TrayLook> tray_look_;  // what the icon shows now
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
    std::vector<BackupInProgress> service_backups_;
    std::optional<QString> held_now_;  // the now line's text held back while those show
};

template <class W>
W* ServerWindow::reg(W* widget, const char* role, const char* on) {
    // A unique name lets the widget's style sheet select it alone.
    if (widget->objectName().isEmpty())
        widget->setObjectName(QStringLiteral("%1_%2").arg(QString::fromLatin1(role)).arg(roles.size()));
    roles.push_back({widget, role, on});
    return widget;
}

}  // namespace drisk::window
