#pragma once
// "Phones…": when each phone last backed up, its health, what its folder
// holds now, its previous versions and the disk's free space. A large folder
// takes seconds to read, so `read` reads it on a thread of its own and the
// result comes back through the window's queue (a StatusEvent), which the
// window hands to `show_status`. One read at a time: one asked for meanwhile
// runs after it. Its buttons and the row's menu act through `Actions`; it
// decides nothing of the phones itself.
#include "core/settings/health_settings.h"
#include "window/event_queue.h"
#include "window/look/palettes.h"
#include "window/look/widget_kit.h"

#include <QDialog>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPoint;
class QPushButton;
class QTableWidget;

namespace drisk::window {

class PhonesDialog : public QDialog {
public:
    struct Actions {
        std::function<void()> browse;   // "Browse…": the first phone
        std::function<void()> refresh;  // "Refresh", and a read asked for during another
        // The row's menu: the phone's limit (none: its usual one), or stop
        // watching it until its next backup.
        std::function<void(const std::string& device, std::optional<std::int64_t> limit, bool watched)> watch;
    };

    // Built hidden with the window, its widgets registered in `kit`'s registry.
    PhonesDialog(QWidget* parent, WidgetKit& kit, Actions actions);

    // Reads `folder` away from this thread and posts the result on `events`;
    // during another read, asks for one more after it.
    void read(const std::filesystem::path& folder, const HealthSettings& settings, std::int64_t now,
              const std::shared_ptr<EventQueue>& events);
    // Fills the dialog from a finished read (the overdue colour from
    // `palette`); then a read asked for meanwhile starts through `refresh`.
    void show_status(const StatusEvent& read, const Palette& palette);
    // "Warnings…" before "Refresh" in the bottom bar: made after the dialog
    // it opens, so that the registry holds it last.
    void add_warnings_button(WidgetKit& kit, std::function<void()> open_warnings);

    QLabel* dir_lbl = nullptr;
    QTableWidget* tbl = nullptr;
    QLabel* note_lbl = nullptr;
    QPushButton* browse_btn = nullptr;
    QPushButton* refresh_btn = nullptr;
    QPushButton* close_btn = nullptr;
    QPushButton* warnings_btn = nullptr;

private:
    void _fit();
    void _set_columns(bool counted);
    void _phone_menu(const QPoint& at);

    Actions actions_;
    QFont f_body_;
    bool reading_ = false;
    bool again_ = false;
};

}  // namespace drisk::window
