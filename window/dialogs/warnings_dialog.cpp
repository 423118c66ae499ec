/*
 * Turns health settings into editable text and back, with a check on the way. Opening fills the
 * fields from the settings it is given, so edits abandoned with Cancel do not show up again.
 * Saving parses the fields into a new settings object and passes it to the callback only if
 * nothing was refused. A refusal travels as a sentence for the user, and an empty string means
 * success.
 */
#include "window/dialogs/warnings_dialog.h"

#include "window/app_title.h"

#include <QCheckBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <optional>

namespace drisk::window {
namespace {

// A whole number from `lo` to `hi` typed into `e`, or nullopt.
std::optional<int> whole(const QLineEdit* e, int lo, int hi) {
    bool ok = false;
    // An empty field, a fraction such as 3.5 and a number too large for an int all leave `ok`
    // false, so they are refused in the same way as a number out of range.
    const int v = e->text().trimmed().toInt(&ok);
    if (!ok || v < lo || v > hi) return std::nullopt;
    return v;
}

// The 'g' format drops trailing zeros: 100.0 shows as 100, and 1.5 stays 1.5.
QString number_text(double v) { return QString::number(v, 'g', 6); }

}  // namespace

WarningsDialog::WarningsDialog(QWidget* parent, WidgetKit& kit, std::function<void(const HealthSettings&)> save)
    : QDialog(parent), save_(std::move(save)) {
    kit.reg<QDialog>(this, "root", "bg");
    setWindowTitle(QStringLiteral("Warnings and old copies \u2014 ") + APP_TITLE);
    setFont(kit.fonts.body);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(8);

    auto* grid_frame = kit.reg(new QFrame(this), "frame", "bg");
    auto* grid = new QGridLayout(grid_frame);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    // One row: what comes before the field, the field, what comes after;
    // made in this order, so the registry holds them in reading order.
    int row = 0;
    const auto line = [&](QWidget* first, const QString& after) {
        QLineEdit* e = kit.entry(grid_frame, QString(), 5);
        grid->addWidget(first, row, 0);
        grid->addWidget(e, row, 1);
        grid->addWidget(kit.label(grid_frame, after, "muted", "bg"), row, 2);
        ++row;
        return e;
    };
    disk_days_entry = line(kit.label(grid_frame, QStringLiteral("Warn when the backup disk is full within"), "text", "bg"),
                           QStringLiteral("days (1 to 365)"));
    disk_free_entry = line(kit.label(grid_frame, QStringLiteral("or when less of it is free than"), "text", "bg"),
                           QStringLiteral("% (0 to 90)"));
    // The tick box takes the place of the row's first label. It is made just before its `line`
    // call, so that it is registered ahead of its field.
    thinning_box = kit.reg(new QCheckBox(QStringLiteral("Thin old copies: keep every one for"), grid_frame), "check", "bg");
    keep_all_entry = line(thinning_box, QStringLiteral("days,"));
    keep_daily_entry = line(kit.label(grid_frame, QStringLiteral("then one a day until"), "text", "bg"), QStringLiteral("days,"));
    keep_weekly_entry = line(kit.label(grid_frame, QStringLiteral("then one a week until"), "text", "bg"),
                             QStringLiteral("days (empty: for ever)"));
    cap_box = kit.reg(new QCheckBox(QStringLiteral("Let old copies take at most"), grid_frame), "check", "bg");
    cap_entry = line(cap_box, QStringLiteral("GB (the oldest replaced go first)"));
    // Spare width goes to the last column, which keeps the fields next to their captions when the
    // dialog is widened.
    grid->setColumnStretch(2, 1);
    layout->addWidget(grid_frame);

    error_lbl = kit.label(this, QString(), "muted", "bg", &kit.fonts.small);
    error_lbl->setWordWrap(true);
    layout->addWidget(error_lbl);

    auto* bar = kit.reg(new QFrame(this), "frame", "bg");
    auto* bl = new QHBoxLayout(bar);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->addStretch(1);
    save_btn = kit.button(bar, QStringLiteral("Save"), [this] { _save(); }, false, "bg");
    bl->addWidget(save_btn);
    bl->addSpacing(8);
    cancel_btn = kit.button(bar, QStringLiteral("Cancel"), [this] { hide(); }, false, "bg");
    bl->addWidget(cancel_btn);
    layout->addWidget(bar);
}

void WarningsDialog::open_with(const HealthSettings& s) {
    disk_days_entry->setText(QString::number(s.disk_warning_days));
    disk_free_entry->setText(QString::number(s.disk_warning_free_percent));
    // With thinning off, the fields show the defaults of Thinning, so ticking the box starts from
    // filled-in numbers. The tick itself comes from the settings, not from `t`.
    const Thinning t = s.thinning.value_or(Thinning{});
    thinning_box->setChecked(s.thinning.has_value());
    keep_all_entry->setText(QString::number(t.all_days));
    keep_daily_entry->setText(QString::number(t.daily_days));
    keep_weekly_entry->setText(t.weekly_days ? QString::number(*t.weekly_days) : QString());
    cap_box->setChecked(s.versions_cap.has_value());
    // A GB here is 1024 * 1024 * 1024 bytes, as in settings_from_fields: a cap of 161061273600
    // bytes shows as 150. Without a cap the field offers 100, which counts only once the box is
    // ticked.
    cap_entry->setText(s.versions_cap ? number_text(static_cast<double>(*s.versions_cap) / (1024.0 * 1024.0 * 1024.0))
                                      : QStringLiteral("100"));
    error_lbl->setText(QStringLiteral("Thinning and the cap are off unless ticked: then every old copy is kept."));
    // The dialog may be open already, behind another window; show alone would then change nothing,
    // so it is also raised and activated.
    show();
    raise();
    activateWindow();
}

// Stops at the first field it refuses. `out` may be partly filled by then, so a caller must use it
// only when the returned text is empty.
std::string WarningsDialog::settings_from_fields(HealthSettings& out) const {
    const auto days = whole(disk_days_entry, 1, 365);
    if (!days) return "The days before the disk is full must be a whole number from 1 to 365.";
    const auto free_share = whole(disk_free_entry, 0, 90);
    if (!free_share) return "The free share of the disk must be a whole number from 0 to 90.";
    out.disk_warning_days = *days;
    out.disk_warning_free_percent = *free_share;
    // Reset first, so an unticked box means no thinning whatever `out` held before, and its fields
    // are not checked at all.
    out.thinning.reset();
    if (thinning_box->isChecked()) {
        constexpr int MAX_DAYS = 36500;
        const auto all = whole(keep_all_entry, 0, MAX_DAYS);
        const auto daily = whole(keep_daily_entry, 0, MAX_DAYS);
        const bool keep_for_ever = keep_weekly_entry->text().trimmed().isEmpty();
        // An empty last field counts as MAX_DAYS for the comparison below, but is stored as no
        // limit. So 7, 30 and empty pass as 7, 30, 36500 and are kept as 7, 30 and nullopt. Equal
        // steps pass too, since only a step smaller than the one before is refused.
        const auto weekly = keep_for_ever ? std::optional<int>(MAX_DAYS) : whole(keep_weekly_entry, 0, MAX_DAYS);
        if (!all || !daily || !weekly) return "The days of thinning must be whole numbers (the last may stay empty).";
        if (*all > *daily || *daily > *weekly)
            return "The days of thinning must grow from one step to the next: every copy, one a day, one a week.";
        out.thinning = Thinning{*all, *daily, keep_for_ever ? std::nullopt : weekly};
    }
    out.versions_cap.reset();
    if (cap_box->isChecked()) {
        bool ok = false;
        const double gb = cap_entry->text().trimmed().toDouble(&ok);
        // The bounds also protect the cast below: converting a negative, infinite or too large
        // double to an unsigned integer is undefined. Below 1e9 GB the product stays under about
        // 1.08e18, which fits in 64 bits. An entry of 0.5 becomes 536870912 bytes.
        if (!ok || !std::isfinite(gb) || gb <= 0 || gb >= 1e9) return "The space for old copies must be a number of GB above 0.";
        out.versions_cap = static_cast<std::uint64_t>(gb * 1024.0 * 1024.0 * 1024.0);
    }
    return {};
}

void WarningsDialog::_save() {
    HealthSettings s;
    const std::string refused = settings_from_fields(s);
    // On a refusal the dialog stays open with the fields as typed, so the user can correct the one
    // named. The callback is not called.
    if (!refused.empty()) {
        error_lbl->setText(QString::fromStdString(refused));
        return;
    }
    save_(s);
    hide();
}

}  // namespace drisk::window
