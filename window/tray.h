#pragma once
// The tray icon, where the desktop shows one: its look and tooltip (from
// TrayState, which the window feeds whether or not an icon is shown), its
// lines of what needs attention, and its menu. Its items act through
// `Actions`; it decides nothing itself.
#include "core/health/phone_health.h"
#include "window/tray_state.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace drisk::window {

// Whether the desktop shows tray icons. Tests may answer instead; nullopt
// asks the desktop again.
bool tray_available();
void pretend_tray_available(std::optional<bool> answer);

class Tray {
public:
    struct Actions {
        std::function<void()> show_window;
        std::function<void()> open_folder;
        std::function<void()> quit;
        std::function<void()> show_phones;                 // a line of what needs attention
        std::function<void(const QString& device)> browse;  // a line of "Last backups"
        std::function<std::filesystem::path()> folder;     // the backup folder shown
    };

    // Shows the icon, its widgets owned by `owner`. Until then, none.
    void build(QWidget* owner, Actions actions);
    bool shown() const { return icon != nullptr; }
    // The icon and its tooltip as `state` says, or else running on `port`
    // or stopped.
    void update(bool running, std::int64_t port);
    // A line in the menu for each overdue phone and the disk, when it needs
    // attention.
    void show_health(const Health& health, std::int64_t now);

    TrayState state;
    QSystemTrayIcon* icon = nullptr;
    QMenu* menu = nullptr;
    QAction* show_act = nullptr;
    QAction* open_act = nullptr;
    QMenu* backups_menu = nullptr;
    QAction* quit_act = nullptr;
    std::vector<QAction*> health_acts;

private:
    void _fill_backups_menu();

    Actions actions_;
    QWidget* owner_ = nullptr;
    QAction* health_end_ = nullptr;  // the lines of health go above it
    std::optional<TrayLook> look_;   // what the icon shows now
};

}  // namespace drisk::window
