#pragma once
// "Warnings…": the settings of the disk warning and of the thinning of old
// copies, opened from the "Phones…" dialog. A value that cannot be used is
// refused with a sentence and nothing is saved until every value can; the
// values that can go to `save`, which stores them (and may throw: the dialog
// then stays open).
#include "core/settings/health_settings.h"
#include "window/look/widget_kit.h"

#include <QDialog>

#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace drisk::window {

class WarningsDialog : public QDialog {
public:
    WarningsDialog(QWidget* parent, WidgetKit& kit, std::function<void(const HealthSettings&)> save);

    // Shows `settings` in the fields, and the dialog.
    void open_with(const HealthSettings& settings);
    // The fields as settings; a sentence when one cannot be used.
    std::string settings_from_fields(HealthSettings& out) const;

    QLineEdit* disk_days_entry = nullptr;
    QLineEdit* disk_free_entry = nullptr;
    QCheckBox* thinning_box = nullptr;
    QLineEdit* keep_all_entry = nullptr;
    QLineEdit* keep_daily_entry = nullptr;
    QLineEdit* keep_weekly_entry = nullptr;
    QCheckBox* cap_box = nullptr;
    QLineEdit* cap_entry = nullptr;
    QLabel* error_lbl = nullptr;
    QPushButton* save_btn = nullptr;
    QPushButton* cancel_btn = nullptr;

private:
    void _save();

    std::function<void(const HealthSettings&)> save_;
};

}  // namespace drisk::window
