// ServerWindow: the settings of the disk warning and of the thinning of old
// copies, opened from the "Phones…" dialog. A value that cannot be used is
// refused with a sentence, and nothing is saved until every value can.
#include "window/server_window.h"

#include "core/settings/health_settings.h"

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
    const int v = e->text().trimmed().toInt(&ok);
    if (!ok || v < lo || v > hi) return std::nullopt;
    return v;
}

QString number_text(double v) { return QString::number(v, 'g', 6); }

}  // namespace

void ServerWindow::_build_health_dialog() {
    health_dlg = reg(new QDialog(phones_dlg), "root", "bg");
    health_dlg->setWindowTitle(QStringLiteral("Warnings and old copies \u2014 ") + APP_TITLE);
    health_dlg->setFont(f_body);
    auto* layout = new QVBoxLayout(health_dlg);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(8);

    auto* grid_frame = reg(new QFrame(health_dlg), "frame", "bg");
    auto* grid = new QGridLayout(grid_frame);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    // One row: what comes before the field, the field, what comes after;
    // made in this order, so the registry holds them in reading order.
    int row = 0;
    const auto line = [&](QWidget* first, const QString& after) {
        QLineEdit* e = entry(grid_frame, QString(), 5);
        grid->addWidget(first, row, 0);
        grid->addWidget(e, row, 1);
        grid->addWidget(label(grid_frame, after, "muted", "bg"), row, 2);
        ++row;
        return e;
    };
    disk_days_entry = line(label(grid_frame, QStringLiteral("Warn when the backup disk is full within"), "text", "bg"),
                           QStringLiteral("days (1 to 365)"));
    disk_free_entry = line(label(grid_frame, QStringLiteral("or when less of it is free than"), "text", "bg"),
                           QStringLiteral("% (0 to 90)"));
    thinning_box = reg(new QCheckBox(QStringLiteral("Thin old copies: keep every one for"), grid_frame), "check", "bg");
    keep_all_entry = line(thinning_box, QStringLiteral("days,"));
    keep_daily_entry = line(label(grid_frame, QStringLiteral("then one a day until"), "text", "bg"), QStringLiteral("days,"));
    keep_weekly_entry = line(label(grid_frame, QStringLiteral("then one a week until"), "text", "bg"),
                             QStringLiteral("days (empty: for ever)"));
    cap_box = reg(new QCheckBox(QStringLiteral("Let old copies take at most"), grid_frame), "check", "bg");
    cap_entry = line(cap_box, QStringLiteral("GB (the oldest replaced go first)"));
    grid->setColumnStretch(2, 1);
    layout->addWidget(grid_frame);

    health_error_lbl = label(health_dlg, QString(), "muted", "bg", &f_small);
    health_error_lbl->setWordWrap(true);
    layout->addWidget(health_error_lbl);

    auto* bar = reg(new QFrame(health_dlg), "frame", "bg");
    auto* bl = new QHBoxLayout(bar);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->addStretch(1);
    health_save_btn = button(bar, QStringLiteral("Save"), &ServerWindow::save_health_settings, false, "bg");
    bl->addWidget(health_save_btn);
    bl->addSpacing(8);
    health_cancel_btn = button(bar, QStringLiteral("Cancel"), &ServerWindow::close_health_settings, false, "bg");
    bl->addWidget(health_cancel_btn);
    layout->addWidget(bar);

    // Its way in: a button in the "Phones…" dialog's bottom bar.
    phones_settings_btn = button(phones_dlg, QStringLiteral("Warnings\u2026"), &ServerWindow::show_health_settings,
                                 false, "bg");
    if (auto* phones_bar = phones_refresh_btn->parentWidget(); phones_bar != nullptr) {
        auto* pl = static_cast<QHBoxLayout*>(phones_bar->layout());
        phones_settings_btn->setParent(phones_bar);
        const int at = pl->indexOf(phones_refresh_btn);
        pl->insertWidget(at, phones_settings_btn);
        pl->insertSpacing(at + 1, 8);
    }
}

void ServerWindow::show_health_settings() {
    const HealthSettings s = read_health_settings(cfg).settings;
    disk_days_entry->setText(QString::number(s.disk_warning_days));
    disk_free_entry->setText(QString::number(s.disk_warning_free_percent));
    const Thinning t = s.thinning.value_or(Thinning{});
    thinning_box->setChecked(s.thinning.has_value());
    keep_all_entry->setText(QString::number(t.all_days));
    keep_daily_entry->setText(QString::number(t.daily_days));
    keep_weekly_entry->setText(t.weekly_days ? QString::number(*t.weekly_days) : QString());
    cap_box->setChecked(s.versions_cap.has_value());
    cap_entry->setText(s.versions_cap ? number_text(static_cast<double>(*s.versions_cap) / (1024.0 * 1024.0 * 1024.0))
                                      : QStringLiteral("100"));
    health_error_lbl->setText(QStringLiteral("Thinning and the cap are off unless ticked: then every old copy is kept."));
    health_dlg->show();
    health_dlg->raise();
    health_dlg->activateWindow();
}

void ServerWindow::close_health_settings() { health_dlg->hide(); }

std::string ServerWindow::_health_settings_from_fields(HealthSettings& out) {
    const auto days = whole(disk_days_entry, 1, 365);
    if (!days) return "The days before the disk is full must be a whole number from 1 to 365.";
    const auto free_share = whole(disk_free_entry, 0, 90);
    if (!free_share) return "The free share of the disk must be a whole number from 0 to 90.";
    out.disk_warning_days = *days;
    out.disk_warning_free_percent = *free_share;
    out.thinning.reset();
    if (thinning_box->isChecked()) {
        constexpr int MAX_DAYS = 36500;
        const auto all = whole(keep_all_entry, 0, MAX_DAYS);
        const auto daily = whole(keep_daily_entry, 0, MAX_DAYS);
        const bool keep_for_ever = keep_weekly_entry->text().trimmed().isEmpty();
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
        if (!ok || !std::isfinite(gb) || gb <= 0 || gb >= 1e9) return "The space for old copies must be a number of GB above 0.";
        out.versions_cap = static_cast<std::uint64_t>(gb * 1024.0 * 1024.0 * 1024.0);
    }
    return {};
}

void ServerWindow::save_health_settings() {
    HealthSettings s;
    const std::string refused = _health_settings_from_fields(s);
    if (!refused.empty()) {
        health_error_lbl->setText(QString::fromStdString(refused));
        return;
    }
    put_health_settings(cfg, s);
    save();
    health_dlg->hide();
    log("info", "The warnings and the thinning of old copies are saved.");
    check_health();
}

}  // namespace drisk::window
