// "Browse…" under the offscreen platform: a large phone folder read while
// the window's thread goes on handling events, the copies of a file, a copy
// saved and a folder restored through the dialog, and its hooks.
#include "browse_dialog.h"
#include "store/previous_versions.h"
#include "window_fixture.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drisk::test {
namespace {

namespace fs = std::filesystem;

QTreeWidgetItem* find_item(QTreeWidget* tree, const QString& path) {
    for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it) {
        if ((*it)->data(0, Qt::UserRole).toString() == path) return *it;
    }
    return nullptr;
}

TEST(BrowseDialog, ALargePhoneIsReadWhileTheWindowGoesOnHandlingEvents) {
    const auto backups = memory_temp_dir();
    // 100,000 files: 98 folders of 1,000 and one of 2,000.
    constexpr int FOLDERS = 98, PER_FOLDER = 1000, BIG = 2000;
    for (int f = 0; f <= FOLDERS; ++f) {
        const fs::path folder = *backups / "Pixel" / ("folder " + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < (f == FOLDERS ? BIG : PER_FOLDER); ++i) {
            const int fd = ::open((folder / ("f" + std::to_string(i) + ".jpg")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(0);
    window::BrowseDialog dialog(nullptr, backups->path(), QStringLiteral("Pixel"));
    dialog.show();
    // Built and shown before the folder was read: the reading is elsewhere.
    EXPECT_TRUE(dialog.loading());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.loading(); }, 120000));
    ticker.stop();
    EXPECT_GE(ticks, 5) << "the window's thread handled no events while the folder was read";
    EXPECT_EQ(dialog.tree->topLevelItemCount(), FOLDERS + 1);
    QTreeWidgetItem* big = find_item(dialog.tree, QStringLiteral("folder %1").arg(FOLDERS));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->childCount(), BIG);
    EXPECT_EQ(dialog.note_lbl->text(), QStringLiteral("100000 files."));
    // Opening and scrolling the big folder is the view's work, row by row.
    big->setExpanded(true);
    dialog.tree->scrollToItem(big->child(BIG - 1));
    QCoreApplication::processEvents();
    dialog.filter_entry->setText(QStringLiteral("f1999.jpg"));
    EXPECT_FALSE(find_item(dialog.tree, QStringLiteral("folder %1/f1999.jpg").arg(FOLDERS))->isHidden());
    EXPECT_TRUE(big->child(0)->isHidden());
    EXPECT_TRUE(find_item(dialog.tree, QStringLiteral("folder 0"))->isHidden());
}

TEST(BrowseDialog, ShowsTheCopiesOfAFileAndGetsThemBack) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    TempDir backups;
    TempDir out;
    write_file(backups / "Pixel" / "Photos" / "a.jpg", "old");
    struct timespec times[2] = {{1714567510, 0}, {1714567510, 0}};  // 2024-05-01 12:45:10
    ASSERT_EQ(::utimensat(AT_FDCWD, (backups / "Pixel" / "Photos" / "a.jpg").c_str(), times, 0), 0);
    fs::create_directories(backups / ".previous-versions" / "Pixel" / "Photos");
    fs::rename(backups / "Pixel" / "Photos" / "a.jpg",
               backups / ".previous-versions" / "Pixel" / "Photos" / "a (2024-05-01 12-45-10).jpg");
    write_file(backups / "Pixel" / "Photos" / "a.jpg", "new!");
    write_file(backups / "Pixel" / "b.txt", "bee");

    window::BrowseDialog dialog(nullptr, backups.path());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.loading(); }, 10000));
    EXPECT_EQ(dialog.phone_box->currentText(), QStringLiteral("Pixel"));
    QTreeWidgetItem* a = find_item(dialog.tree, QStringLiteral("Photos/a.jpg"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(3), QStringLiteral("2"));
    dialog.tree->setCurrentItem(a);
    ASSERT_EQ(dialog.copies_tbl->rowCount(), 2);
    EXPECT_EQ(dialog.copies_tbl->item(0, 0)->text(), QStringLiteral("current"));
    EXPECT_EQ(dialog.copies_tbl->item(1, 0)->text(), QStringLiteral("older"));
    EXPECT_EQ(dialog.copies_tbl->item(1, 3)->text(), QStringLiteral("2024-05-01 12:45:10"));
    EXPECT_TRUE(dialog.save_btn->isEnabled());
    EXPECT_EQ(dialog.restore_btn->text(), QStringLiteral("Restore file as of\u2026"));

    dialog.save_copy_to(dialog.selected_copies()->front(), out / "saved" / "a-old.jpg");
    EXPECT_EQ(read_file(out / "saved" / "a-old.jpg"), "old");
    struct stat st {};
    ASSERT_EQ(::stat((out / "saved" / "a-old.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1714567510);

    // The whole phone, now: a progress bar while it runs, a summary after.
    dialog.restore_into("", std::nullopt, out / "all", false);
    EXPECT_TRUE(dialog.restoring());
    EXPECT_FALSE(dialog.restore_btn->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.restoring(); }, 10000));
    EXPECT_EQ(dialog.note_lbl->text(), QStringLiteral("Restored 2 files (7 B) into %1.").arg(QString::fromStdString((out / "all").string())));
    EXPECT_EQ(read_file(out / "all" / "Pixel" / "Photos" / "a.jpg"), "new!");
    EXPECT_FALSE(dialog.progress_bar->isVisible());

    // Into the backup folder: refused, said, nothing written.
    dialog.restore_into("Photos", std::nullopt, backups / "Pixel" / "x", false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.restoring(); }, 10000));
    EXPECT_TRUE(dialog.note_lbl->text().contains(QStringLiteral("lies inside the backup folder")));
    EXPECT_FALSE(fs::exists(backups / "Pixel" / "x"));
}

}  // namespace
}  // namespace drisk::test
