#pragma once
// "Browse…": a phone's files as stored, every copy of each, and the way to
// get them back (one copy saved, or a folder restored as of a moment). The
// backup folder is read and restores are written on threads of their own;
// their results come back to the window's thread as queued calls, so the
// window stays responsive with a hundred thousand files.
#include "core/copies/file_copies.h"
#include "window/look/palettes.h"
#include "core/copies/restore.h"
#include "window/look/role_registry.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace drisk::window {

class BrowseDialog : public QDialog {
public:
    // `phone` is chosen first when the folder holds it.
    BrowseDialog(QWidget* parent, std::filesystem::path backup_dir, const QString& phone = {});

    // The Browse dialogs open over `parent` (no meta-object of its own, so
    // Qt's typed lookups cannot tell it from other dialogs).
    static QList<BrowseDialog*> open_over(const QWidget* parent);

    // Shows `phone`'s files, read anew.
    void show_phone(const QString& phone);
    bool loading() const { return loading_; }
    bool restoring() const { return restoring_; }

    // The actions behind the buttons, once the user has said where to.
    void save_copy_to(const FileCopy& copy, const std::filesystem::path& dest);
    void restore_into(const std::string& path, std::optional<std::int64_t> as_of,
                      const std::filesystem::path& target, bool overwrite);

    // Colours every widget of the dialog, and of the windows it opens, from
    // `palette`; again whenever the window's palette changes.
    void restyle(const Palette& palette);
    // Its widgets with their roles, as in the window's registry: the styling
    // pass walks this one too while the dialog is open.
    const RoleRegistry& roles() const { return roles_; }

    // The widgets, for the tests and the window's styling.
    QComboBox* phone_box = nullptr;
    QLineEdit* filter_entry = nullptr;
    QTreeWidget* tree = nullptr;
    QTableWidget* copies_tbl = nullptr;
    QPushButton* save_btn = nullptr;
    QPushButton* restore_btn = nullptr;
    QPushButton* close_btn = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* note_lbl = nullptr;

    // The path below the phone's folder of the selected item ("" for none).
    std::string selected_path() const;
    const FileCopies* selected_copies() const;

private:
    template <class W>
    W* reg(W* widget, const char* role, const char* on = "bg");
    // Registers the widgets of a window opened later and colours them at once.
    void _style_new(RoleRegistry added);
    void _list_phones();
    void _loaded(std::shared_ptr<PhoneCatalog> catalog, std::vector<QTreeWidgetItem*> items, std::uint64_t generation);
    void _show_copies();
    void _apply_filter();
    void _ask_save();
    void _ask_restore();

    RoleRegistry roles_;
    const Palette* palette_ = nullptr;  // the last one given; one of PALETTES
    const std::filesystem::path backup_dir_;
    std::string phone_;
    std::shared_ptr<PhoneCatalog> catalog_;
    std::uint64_t generation_ = 0;  // a later read replaces an earlier one still running
    bool loading_ = false;
    bool restoring_ = false;
};

}  // namespace drisk::window
