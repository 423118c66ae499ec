#pragma once
// The tests' and the screenshot tool's way into a real ServerWindow: its
// widgets and state as references to the members of the window and of its
// components, and the few methods that they drive directly. The window has no other public surface
// than construction, run and log.
#include "window/server_window.h"

namespace drisk::window {

class ServerWindowProbe {
public:
    explicit ServerWindowProbe(ServerWindow& w)
        : window(w),
          cfg(w.cfg),
          server(w.server),
          events(w.events),
          roles(w.roles),
          system_dark(w.system_dark),
          model(w.model_),
          theme_var(w.model_.theme),
          root(w.root),
          f_small(w.f_small),
          toggle_btn(w.toggle_btn),
          status_lbl(w.status_lbl),
          dir_entry(w.dir_entry),
          choose_btn(w.choose_btn),
          open_btn(w.open_btn),
          code_entry(w.code_entry),
          copy_btn(w.copy_btn),
          new_code_btn(w.new_code_btn),
          name_entry(w.name_entry),
          port_entry(w.port_entry),
          addr_lbl(w.addr_lbl),
          autostart_box(w.autostart_box),
          now_lbl(w.feed_.now_lbl),
          log_txt(w.feed_.log_txt),
          theme_system_btn(w.theme_system_btn),
          theme_light_btn(w.theme_light_btn),
          theme_dark_btn(w.theme_dark_btn),
          phones_btn(w.phones_btn),
          phones_dlg(w.phones_dlg),
          phones_dir_lbl(w.phones_dlg->dir_lbl),
          phones_tbl(w.phones_dlg->tbl),
          phones_note_lbl(w.phones_dlg->note_lbl),
          phones_refresh_btn(w.phones_dlg->refresh_btn),
          phones_close_btn(w.phones_dlg->close_btn),
          phones_browse_btn(w.phones_dlg->browse_btn),
          login_btn(w.login_btn),
          login_menu(w.login_menu),
          login_nothing_act(w.login_nothing_act),
          login_tray_act(w.login_tray_act),
          login_service_act(w.login_service_act),
          tray(w.tray_.icon),
          tray_menu(w.tray_.menu),
          tray_show_act(w.tray_.show_act),
          tray_open_act(w.tray_.open_act),
          tray_backups_menu(w.tray_.backups_menu),
          tray_quit_act(w.tray_.quit_act),
          phones_settings_btn(w.phones_dlg->warnings_btn),
          health_dlg(w.health_dlg),
          disk_days_entry(w.health_dlg->disk_days_entry),
          disk_free_entry(w.health_dlg->disk_free_entry),
          thinning_box(w.health_dlg->thinning_box),
          keep_all_entry(w.health_dlg->keep_all_entry),
          keep_daily_entry(w.health_dlg->keep_daily_entry),
          keep_weekly_entry(w.health_dlg->keep_weekly_entry),
          cap_box(w.health_dlg->cap_box),
          cap_entry(w.health_dlg->cap_entry),
          health_error_lbl(w.health_dlg->error_lbl),
          health_save_btn(w.health_dlg->save_btn),
          clock(w.clock_),
          tray_health_acts(w.tray_.health_acts) {}

    void log(const std::string& kind, const std::string& text) const { window.log(kind, text); }
    void update_status() { window.update_status(); }
    // The fields again from `model`.
    void show_model() { window._show_model(); }
    void close() { window.close(); }
    // Fills the "Phones…" dialog as a finished read would (the screenshot
    // tool shows demo phones this way).
    void show_status(const StatusEvent& read) { window._show_status(read); }
    // An event as an attached service sends it (the screenshot tool stages
    // a backup in progress this way).
    void service_event(const nlohmann::json& event) { window._service_event(event); }
    // One round of the health checks, at the time `clock` gives.
    void check_health() { window.check_health(); }

    ServerWindow& window;
    Settings& cfg;
    std::shared_ptr<BackupServer>& server;
    const std::shared_ptr<EventQueue>& events;
    const RoleRegistry& roles;
    bool& system_dark;
    // What the fields show; a test changes it where no user could (a
    // disabled field).
    WindowModel& model;
    std::string& theme_var;
    QPointer<QWidget>& root;
    const QFont& f_small;
    QPushButton* const& toggle_btn;
    QLabel* const& status_lbl;
    QLineEdit* const& dir_entry;
    QPushButton* const& choose_btn;
    QPushButton* const& open_btn;
    QLineEdit* const& code_entry;
    QPushButton* const& copy_btn;
    QPushButton* const& new_code_btn;
    QLineEdit* const& name_entry;
    QLineEdit* const& port_entry;
    QLabel* const& addr_lbl;
    QCheckBox* const& autostart_box;
    QLabel* const& now_lbl;
    LogView* const& log_txt;
    QRadioButton* const& theme_system_btn;
    QRadioButton* const& theme_light_btn;
    QRadioButton* const& theme_dark_btn;
    QPushButton* const& phones_btn;
    PhonesDialog* const& phones_dlg;
    QLabel* const& phones_dir_lbl;
    QTableWidget* const& phones_tbl;
    QLabel* const& phones_note_lbl;
    QPushButton* const& phones_refresh_btn;
    QPushButton* const& phones_close_btn;
    QPushButton* const& phones_browse_btn;
    QPushButton* const& login_btn;
    QMenu* const& login_menu;
    QAction* const& login_nothing_act;
    QAction* const& login_tray_act;
    QAction* const& login_service_act;
    QSystemTrayIcon* const& tray;
    QMenu* const& tray_menu;
    QAction* const& tray_show_act;
    QAction* const& tray_open_act;
    QMenu* const& tray_backups_menu;
    QAction* const& tray_quit_act;
    QPushButton* const& phones_settings_btn;
    WarningsDialog* const& health_dlg;
    QLineEdit* const& disk_days_entry;
    QLineEdit* const& disk_free_entry;
    QCheckBox* const& thinning_box;
    QLineEdit* const& keep_all_entry;
    QLineEdit* const& keep_daily_entry;
    QLineEdit* const& keep_weekly_entry;
    QCheckBox* const& cap_box;
    QLineEdit* const& cap_entry;
    QLabel* const& health_error_lbl;
    QPushButton* const& health_save_btn;
    std::function<std::int64_t()>& clock;
    const std::vector<QAction*>& tray_health_acts;
};

}  // namespace drisk::window
