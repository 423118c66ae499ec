// "Browse…" under the offscreen platform: a large phone folder read while
// the window's thread goes on handling events, the copies of a file, a copy
// saved and a folder restored through the dialog, and its hooks.
#include "window/dialogs/browse_dialog.h"
#include "service/store/digest_index.h"
#include "service/store/fd.h"
#include "service/store/previous_versions.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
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
    {
        // The digest index found the old copy damaged.
        const std::string old_copy = ".previous-versions/Pixel/Photos/a (2024-05-01 12-45-10).jpg";
        const Fd root(::open(backups.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto index = DigestIndex::open(root.get());
        IndexEntry e;
        e.path = old_copy;
        index->put(std::move(e));
        index->mark(old_copy, FileState::damaged, "its size changed from 3 to 2 bytes after it was stored", 1);
        index->flush();
    }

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
    EXPECT_EQ(dialog.copies_tbl->item(0, 5)->text(), QString::fromUtf8("\u2013"));
    EXPECT_EQ(dialog.copies_tbl->item(1, 5)->text(), QStringLiteral("damaged"));
    EXPECT_EQ(dialog.copies_tbl->item(1, 5)->toolTip(),
              QStringLiteral("its size changed from 3 to 2 bytes after it was stored"));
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

// The frame of an item view (tree or table): a line around it, field inside,
// the header on surface with its text in muted and a line under it, the
// items in ink.
void expect_view_styled(QAbstractItemView* view, QHeaderView* header, const window::Palette& p) {
    const QImage frame = shot(view);
    EXPECT_EQ(frame.pixelColor(0, frame.height() - 1), colour(p.line)) << "the border";
    const QImage inside = shot(view->viewport());
    EXPECT_EQ(inside.pixelColor(inside.width() - 2, inside.height() - 2), colour(p.field));
    EXPECT_TRUE(has_colour(inside, colour(p.ink))) << "the items' text";
    const QImage head = shot(header);
    EXPECT_EQ(head.pixelColor(head.width() - 2, 2), colour(p.surface));
    EXPECT_EQ(head.pixelColor(head.width() / 2, head.height() - 1), colour(p.line)) << "the line under the header";
    EXPECT_TRUE(has_colour(head, colour(p.muted))) << "header text";
}

// A plain button: field with its text in ink.
void expect_button_styled(QWidget* button, const window::Palette& p) {
    const QImage b = shot(button);
    EXPECT_EQ(b.pixelColor(2, 2), colour(p.field));
    EXPECT_TRUE(has_colour(b, colour(p.ink)));
}

void expect_browse_styled(window::BrowseDialog& d, const window::Palette& p) {
    SCOPED_TRACE(std::string(p.name));
    EXPECT_EQ(shot(&d).pixelColor(2, 2), colour(p.bg));
    {
        SCOPED_TRACE("tree");
        expect_view_styled(d.tree, d.tree->header(), p);
    }
    {
        SCOPED_TRACE("copies");
        expect_view_styled(d.copies_tbl, d.copies_tbl->horizontalHeader(), p);
    }
    const QImage box = shot(d.phone_box);
    // The ring is in accent while the focus is there, as on an entry.
    EXPECT_EQ(box.pixelColor(0, box.height() / 2), colour(d.phone_box->hasFocus() ? p.accent : p.line))
        << "the phone chooser's border";
    EXPECT_EQ(box.pixelColor(2, 2), colour(p.field)) << "the phone chooser";
    EXPECT_TRUE(has_colour(box, colour(p.ink))) << "the chosen phone";
    const QImage entry = shot(d.filter_entry);
    EXPECT_EQ(entry.pixelColor(2, 2), colour(p.field)) << "the filter";
    const QImage progress = shot(d.progress_bar);
    EXPECT_EQ(progress.pixelColor(0, 0), colour(p.line)) << "the progress bar's border";
    EXPECT_EQ(progress.pixelColor(2, progress.height() / 2), colour(p.accent)) << "the part done";
    EXPECT_EQ(progress.pixelColor(progress.width() - 3, progress.height() / 2), colour(p.field)) << "the part to do";
    EXPECT_TRUE(has_colour(shot(d.note_lbl), colour(p.muted)));
    expect_button_styled(d.restore_btn, p);
    expect_button_styled(d.close_btn, p);
    const QImage save = shot(d.save_btn);
    EXPECT_EQ(save.pixelColor(2, 2), colour(p.field));
    EXPECT_TRUE(has_colour(save, colour(p.muted))) << "disabled until a copy is chosen";
}

void expect_asking_styled(QDialog* ask, const window::Palette& p) {
    SCOPED_TRACE(std::string(p.name) + ", asking when");
    const QImage whole = shot(ask);
    EXPECT_EQ(whole.pixelColor(2, 2), colour(p.bg));
    EXPECT_TRUE(has_colour(whole, colour(p.ink))) << "its sentence";
    auto* when = ask->findChild<QDateTimeEdit*>();
    ASSERT_NE(when, nullptr);
    const QImage w = shot(when);
    EXPECT_EQ(w.pixelColor(0, w.height() / 2), colour(when->hasFocus() ? p.accent : p.line));
    EXPECT_EQ(w.pixelColor(2, 2), colour(p.field));
    EXPECT_TRUE(has_colour(w, colour(p.ink)));
    auto* replace = ask->findChild<QCheckBox*>();
    ASSERT_NE(replace, nullptr);
    EXPECT_EQ(shot(replace).pixelColor(replace->width() - 2, 1), colour(p.bg));
    EXPECT_TRUE(has_colour(shot(replace), colour(p.ink)));
    for (QPushButton* b : ask->findChildren<QPushButton*>()) expect_button_styled(b, p);
}

// Browse and the window it asks "as of when" in: the window's palette in
// both themes, and again after a theme change while they are open.
TEST_F(WindowTest, BrowseTakesTheWindowsPaletteAndFollowsAThemeChangeWhileOpen) {
    Settings cfg = settings("dark");
    const fs::path folder = cfg["backup_dir"].get<std::string>();
    write_file(folder / "Pixel" / "Photos" / "a.jpg", "a photo");
    auto w = open(cfg);
    w->phones_btn->click();
    w->phones_browse_btn->click();
    const auto open_ones = window::BrowseDialog::open_over(w->root);
    ASSERT_EQ(open_ones.size(), 1);
    window::BrowseDialog& d = *open_ones.front();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d.loading(); }, 10000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    // A file chosen, which lists its copies; the progress bar as a restore
    // halfway through shows it.
    QTreeWidgetItem* photo = find_item(d.tree, QStringLiteral("Photos/a.jpg"));
    ASSERT_NE(photo, nullptr);
    d.tree->expandAll();
    d.tree->setCurrentItem(photo);
    ASSERT_EQ(d.copies_tbl->rowCount(), 1);
    d.copies_tbl->clearSelection();
    d.progress_bar->setRange(0, 100);
    d.progress_bar->setValue(50);
    d.progress_bar->setTextVisible(false);
    d.progress_bar->show();
    expect_browse_styled(d, window::DARK_PALETTE);

    w->theme_light_btn->click();
    expect_browse_styled(d, window::LIGHT_PALETTE);

    // The asking window waits in a loop of its own: looked at from there,
    // and the theme changed under it.
    bool asked = false;
    QTimer::singleShot(0, &d, [&] {
        QDialog* ask = nullptr;
        for (QDialog* shown : d.findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
            if (shown->isVisible()) ask = shown;
        }
        if (ask == nullptr) return;
        asked = true;
        if (QTest::qWaitForWindowExposed(ask)) {
            expect_asking_styled(ask, window::LIGHT_PALETTE);
            w->theme_dark_btn->click();
            expect_asking_styled(ask, window::DARK_PALETTE);
        }
        ask->reject();
    });
    d.restore_btn->click();
    EXPECT_TRUE(asked) << "no window asked as of when";
    expect_browse_styled(d, window::DARK_PALETTE);

    // A refused restore (into the backup folder itself) is told in a box of
    // the dialog's own, in the same palette.
    d.restore_into("", std::nullopt, folder / "inside", false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d.restoring(); }, 10000));
    auto* box = d.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    EXPECT_EQ(shot(box).pixelColor(2, 2), colour(window::DARK_PALETTE.bg));
    w->theme_light_btn->click();
    EXPECT_EQ(shot(box).pixelColor(2, 2), colour(window::LIGHT_PALETTE.bg));
    EXPECT_TRUE(has_colour(shot(box), colour(window::LIGHT_PALETTE.ink))) << "its sentence";
    box->close();
}

}  // namespace
}  // namespace drisk::test
