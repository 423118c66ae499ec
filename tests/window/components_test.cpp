// The window's components on their own, without the window that composes
// them: what each shows, and what it hands to the actions it is given.
#include "window/activity_feed.h"
#include "window/control_link.h"
#include "window/dialogs/warnings_dialog.h"
#include "window/look/fonts.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace drisk::window {
namespace {

// A kit whose guard keeps what the actions threw, as the window's logs it.
struct Kit {
    // Declared before kit, whose initialiser takes a reference to it: members are initialised in
    // the order of declaration.
    RoleRegistry roles;
    std::vector<std::string> thrown;
    // The guard captures this Kit's address, so a copy's guard would still write to the original's
    // list. Only exceptions derived from std::exception are kept; others pass through.
    WidgetKit kit{roles, [this](const std::function<void()>& action) {
                      try {
                          action();
                      } catch (const std::exception& e) {
                          thrown.emplace_back(e.what());
                      }
                  }};
    Kit() { kit.fonts = make_window_fonts(); }
};

TEST(WarningsDialogAlone, HandsOnlyUsableValuesToSaveAndStaysOpenWhenSavingFails) {
    Kit k;
    std::vector<HealthSettings> saved;
    bool fail = false;
    // Stands in for the real save. It throws before the push_back, so a failed save leaves the
    // list as it was.
    WarningsDialog dialog(nullptr, k.kit, [&](const HealthSettings& s) {
        if (fail) throw std::runtime_error("No space left on device");
        saved.push_back(s);
    });
    // An assertion that ends the test, because front() and back() below need at least one entry.
    ASSERT_FALSE(k.roles.empty());
    EXPECT_EQ(k.roles.front().widget.data(), &dialog) << "the dialog registers itself first";
    EXPECT_EQ(k.roles.back().widget.data(), dialog.cancel_btn);

    HealthSettings start;
    // 40 is the number of days for daily backups, and the missing last value sets no end for
    // weekly ones, which the dialog shows as an empty entry.
    start.thinning = Thinning{3, 40, std::nullopt};
    dialog.open_with(start);
    ASSERT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.thinning_box->isChecked());
    EXPECT_EQ(dialog.keep_daily_entry->text(), "40");
    EXPECT_TRUE(dialog.keep_weekly_entry->text().isEmpty()) << "kept for ever";

    // 95 lies above the limit of 90, so the click must stop at the check: the save action is not
    // called and the error label gives the range.
    dialog.disk_free_entry->setText("95");
    dialog.save_btn->click();
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.error_lbl->text(), "The free share of the disk must be a whole number from 0 to 90.");

    // 5 is within the range, so this click reaches the save action, which throws; the guard
    // catches it and the text lands in k.thrown.
    dialog.disk_free_entry->setText("5");
    fail = true;
    dialog.save_btn->click();
    EXPECT_EQ(k.thrown, std::vector<std::string>{"No space left on device"});
    EXPECT_TRUE(dialog.isVisible()) << "nothing was saved: the values stay for another try";

    fail = false;
    dialog.save_btn->click();
    // Exactly one entry after three clicks: the first was refused and the second threw.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].disk_warning_free_percent, 5);
    ASSERT_TRUE(saved[0].thinning);
    EXPECT_EQ(saved[0].thinning->daily_days, 40);
    // The weekly entry left empty comes back as no value, not as zero.
    EXPECT_FALSE(saved[0].thinning->weekly_days);
    EXPECT_FALSE(dialog.isVisible());
}

// An attached service's backups under way take the now line; the line that
// came meanwhile shows when they have ended, and the tray hears of files.
TEST(ActivityFeedAlone, BackupsUnderWayHoldTheNowLineBackUntilTheyEnd) {
    Kit k;
    QWidget card;
    auto* layout = new QVBoxLayout(&card);
    ActivityFeed feed;
    int resized = 0;
    feed.build(&card, layout, k.kit, [&] { ++resized; });
    EXPECT_EQ(feed.now_lbl->text(), "Waiting for a phone.");
    TrayState tray;

    feed.show_lines({LogEvent{"ok", "Pixel 8: backup complete."}}, tray);
    EXPECT_EQ(feed.now_lbl->text(), "Pixel 8: backup complete.");

    const std::vector<BackupInProgress> under_way = {{"Tablet", "192.168.1.51", 1700000000, 12, 48'200'000}};
    // True while the list holds a backup; the empty list further down gives false.
    EXPECT_TRUE(feed.show_service_backups(under_way));
    EXPECT_EQ(feed.now_lbl->text().toStdString(), backups_text(under_way));
    // Two lines arrive during the hold. The log goes from one line to three, while the now line
    // keeps the backup text.
    feed.show_lines({LogEvent{"info", "Tablet connected."}, LogEvent{"warn", "Tablet: slow disk."}}, tray);
    EXPECT_EQ(feed.now_lbl->text().toStdString(), backups_text(under_way)) << "held back";
    EXPECT_EQ(feed.log_txt->line_count(), 3) << "the log takes every line at once";

    // The empty list ends the hold. Of the two lines held back, the later one shows, so "Tablet
    // connected." is passed over.
    EXPECT_FALSE(feed.show_service_backups({}));
    EXPECT_EQ(feed.now_lbl->text(), "Tablet: slow disk.");

    // A file line is reworded for the now line: "+ Photos/a.jpg" becomes "Receiving Photos/a.jpg".
    // The same call turns the tray to its receiving look.
    feed.show_lines({LogEvent{"file", "+ Photos/a.jpg"}}, tray);
    EXPECT_EQ(feed.now_lbl->text(), "Receiving Photos/a.jpg");
    EXPECT_EQ(tray.look(TrayState::Clock::now()), TrayLook::receiving);
    EXPECT_FALSE(feed.damage_to_tell()) << "nothing found damaged";
}

}  // namespace
}  // namespace drisk::window
