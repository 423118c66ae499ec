// The "Phones…" dialog: each phone's last backup, what it stores now and its
// previous versions, read from a real backup folder; refreshed on demand and
// when a session ends while it is open; coloured by the window's palette.
#include "client/phone_client.h"
#include "window/dialogs/browse_dialog.h"
#include "core/folder/backup_folder_guard.h"
#include "core/settings/health_settings.h"
#include "core/records/phone_records.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QMenu>
#include <QTreeWidget>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextDocumentFragment>

#include <chrono>
#include <ctime>

namespace drisk::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

// A row or cell that does not exist gives an empty string, so a check polled while the table is
// still being filled, or called with the -1 of row_of(), simply fails to match and does not
// dereference null.
QString cell(const window::ServerWindowProbe& w, int row, int column) {
    const QTableWidgetItem* item = w.phones_tbl->item(row, column);
    return item != nullptr ? item->text() : QString();
}

// Compares the whole text of the first column, so "Tablet" does not find "<b>Tablet". Returns the
// first match, or -1 when the phone is not listed.
int row_of(const window::ServerWindowProbe& w, const QString& phone) {
    for (int row = 0; row < w.phones_tbl->rowCount(); ++row) {
        if (cell(w, row, 0) == phone) return row;
    }
    return -1;
}

// qWaitFor runs the event loop between tries, which lets the dialog fill its table meanwhile. It
// returns at once if the row is already there, so after a refresh wait for a phone that was not
// listed before; an old row would prove nothing about the new read.
bool wait_for_row(const window::ServerWindowProbe& w, const QString& phone) {
    return QTest::qWaitFor([&] { return row_of(w, phone) >= 0; }, 10000);
}

// "2024-06-11 09:31", the local time of a moment.
QString local_minute(system_clock::time_point when) {
    // The expected cell texts are built in local time and cut to the minute, just as the dialog
    // shows them. The result is 16 characters and a terminating null, which fits the 32-byte
    // buffer.
    const std::time_t t = system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return QString::fromLatin1(text);
}

// A finished backup's record with only the fields these tests look at. `completed` chooses between
// "done" and "ended early" in the Result column. The figures not set here keep their defaults,
// which is why the lost-marker test expects "2 new" and zeros for the rest.
BackupReport report(const std::string& device, bool completed, system_clock::time_point ended) {
    BackupReport r;
    r.decided = true;
    r.device = device;
    r.peer = "192.168.1.31";
    r.completed = completed;
    r.stats.new_files = 2;
    r.ended = ended;
    return r;
}

class PhonesDialog : public WindowTest {
protected:
    // Set by fixture(), or by the test itself when it wants a folder without the sample phones. It
    // must be set before record_backup() or write_file() is given a path built from it.
    fs::path folder;

    // A backup folder as the server leaves it: phone folders, older copies
    // and the records of the sessions.
    Settings fixture() {
        Settings cfg = settings();
        folder = cfg["backup_dir"].get<std::string>();
        // The two photos make 1000 + 536 = 1536 bytes, shown as "2 files, 1.5 KB"; the older copy
        // of 2048 bytes below counts apart from them, as "1 file, 2.0 KB".
        write_file(folder / "Pixel 8" / "DCIM" / "a.jpg", std::string(1000, 'a'));
        write_file(folder / "Pixel 8" / "DCIM" / "b.jpg", std::string(536, 'b'));
        write_file(folder / ".previous-versions" / "Pixel 8" / "DCIM" / "a (2024-05-01 13-45-10).jpg",
                   std::string(2048, 'o'));
        write_file(folder / "<b>Tablet" / "x.txt", "12345");
        // No test that uses this fixture writes a record for this phone, so it stands for one that
        // has files but no known backup: its last backup reads "never".
        write_file(folder / "Old phone" / "y.txt", "1");
        return cfg;
    }
};

TEST_F(PhonesDialog, ShowsEachPhoneWithItsLastBackupStoredFilesAndVersions) {
    Settings cfg = fixture();
    // The extra 30 seconds keep the age clear of the three-hour boundary, so it reads "3 h ago".
    // The 50 hours of the tablet are two days and two hours, and read "2 days ago".
    const auto pixel_ended = system_clock::now() - hours(3) - seconds(30);
    const auto tablet_ended = system_clock::now() - hours(50);
    record_backup(folder, report("Pixel 8", true, pixel_ended));
    record_backup(folder, report("<b>Tablet", false, tablet_ended));
    auto w = open(cfg);
    ASSERT_FALSE(w->phones_dlg->isVisible());

    w->phones_btn->click();
    EXPECT_TRUE(w->phones_dlg->isVisible());
    // The folder is read while the event loop runs, so the rows are waited for. Three are
    // expected: two phones with a record and a folder, and one with a folder only.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->phones_tbl->rowCount() == 3; }, 10000))
        << w->phones_tbl->rowCount() << " rows; " << w->phones_note_lbl->text().toStdString();

    QStringList header;
    for (int column = 0; column < w->phones_tbl->columnCount(); ++column)
        header << w->phones_tbl->horizontalHeaderItem(column)->text();
    EXPECT_EQ(header, QStringList({"Phone", "Health", "Last backup", "Result", "Stored now", "Previous versions"}));

    // The fields stand in the order of the header checked above; the loop below compares them with
    // columns 0 to 5 one by one.
    struct Row {
        QString phone, health, when, result, stored, versions;
    };
    const QString none = QString::fromUtf8("\u2013");
    // The rows come in name order, with "<" before the letters. A backup that ended early two days
    // ago still leaves the tablet "healthy", while a phone without a record gets a dash for both
    // health and result, since there is nothing to judge.
    const Row expected[] = {
        // The name is shown as it is, never read as markup.
        {"<b>Tablet", "healthy", local_minute(tablet_ended) + " (2 days ago)", "ended early", "1 file, 5 B", "0 files, 0 B"},
        {"Old phone", none, "never", none, "1 file, 1 B", "0 files, 0 B"},
        {"Pixel 8", "healthy", local_minute(pixel_ended) + " (3 h ago)", "done", "2 files, 1.5 KB", "1 file, 2.0 KB"},
    };
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        EXPECT_EQ(cell(*w, row, 0), expected[row].phone);
        EXPECT_EQ(cell(*w, row, 1), expected[row].health);
        EXPECT_EQ(cell(*w, row, 2), expected[row].when);
        EXPECT_EQ(cell(*w, row, 3), expected[row].result);
        EXPECT_EQ(cell(*w, row, 4), expected[row].stored);
        EXPECT_EQ(cell(*w, row, 5), expected[row].versions);
    }

    // The dialog widens until every column shows whole.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->phones_tbl->horizontalScrollBar()->maximum() == 0; }, 5000))
        << "columns cut off: " << w->phones_tbl->horizontalScrollBar()->maximum() << " px; dialog " << w->phones_dlg->width() << " table " << w->phones_tbl->width() << " viewport " << w->phones_tbl->viewport()->width() << " screen " << w->phones_dlg->screen()->availableGeometry().width();

    // Only the start and the end are compared, because the free space between them depends on the
    // disk of the machine that runs the test.
    const QString heading = w->phones_dir_lbl->text();
    EXPECT_TRUE(heading.startsWith("Backup folder: " + QString::fromStdString(folder.string()) + " (")) << heading.toStdString();
    EXPECT_TRUE(heading.endsWith(" free)")) << heading.toStdString();
    EXPECT_TRUE(w->phones_note_lbl->text().startsWith("Updated at ")) << w->phones_note_lbl->text().toStdString();
    // QLabel's default format guesses whether a text is markup, so a phone or folder named "<b>…"
    // could change how a label looks. Every label of the dialog, also one added later, has to be
    // set to plain text for this to pass.
    for (QLabel* l : w->phones_dlg->findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);

    w->phones_close_btn->click();
    EXPECT_FALSE(w->phones_dlg->isVisible());
}

// Names from phones may hold controls or direction overrides that would turn
// the rest of the row around; they are shown as escapes, as in the log.
// A long or wide name is cut short with "…" in its cell and shown whole in
// its tooltip; the dialog stays as wide as its figures need, and every
// figure shows whole without scrolling.
TEST_F(PhonesDialog, LongNamesAreElidedAndTheFiguresStayInSight) {
    Settings cfg = fixture();
    // The names strain the first column in different ways: 64 wide letters, text outside ASCII
    // given as UTF-8 bytes, and a name that would vanish in part if it were taken for markup.
    const std::vector<std::string> names = {
        std::string(64, 'W'),
        "\xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA\xE9\x83\x8E\xE3\x81\xAE\xE6\x90\xBA\xE5\xB8\xAF"
        "\xE9\x9B\xBB\xE8\xA9\xB1\xE3\x81\xA8\xE3\x82\xBF\xE3\x83\x96\xE3\x83\xAC\xE3\x83\x83"
        "\xE3\x83\x88\xE7\xAB\xAF\xE6\x9C\xAB\xE3\x81\xAE\xE5\x86\x99\xE7\x9C\x9F",
        "<b>" + std::string(40, 'x') + "<br>",
    };
    for (const auto& name : names) {
        write_file(folder / name / "a.txt", "123");
        record_backup(folder, report(name, true, system_clock::now()));
    }
    auto w = open(cfg);
    w->phones_btn->click();
    // Three phones from fixture() and the three names above.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->phones_tbl->rowCount() == 6; }, 10000));
    // Gives the event loop time for layout work still pending after the rows appeared; the sizes
    // measured below would otherwise be those of a dialog that is still settling.
    QTest::qWait(50);

    QTableWidget* table = w->phones_tbl;
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible()) << "no figure hides behind a scroll bar";
    const QFontMetrics metrics(table->font());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // The lookup by the full name works because the cell's item keeps the whole text; only
        // what is painted is cut short.
        const int row = row_of(*w, QString::fromStdString(name));
        ASSERT_GE(row, 0);
        const QString whole = QString::fromStdString(name);
        // Tooltips are read as markup, so the name has to be escaped in them. Turning the tooltip
        // back into plain text must give the exact name: an unescaped "<br>" would come out as a
        // line break and fail here.
        EXPECT_EQ(QTextDocumentFragment::fromHtml(table->item(row, 0)->toolTip()).toPlainText(), whole);
        // Starts at 1 because the name column is the one allowed to be cut. For the others, the
        // cell must end inside the viewport and be at least as wide as its text in the table's
        // font.
        for (int column = 1; column < table->columnCount(); ++column) {
            const QRect r = table->visualItemRect(table->item(row, column));
            EXPECT_LE(r.right(), table->viewport()->width()) << "column " << column << " in sight";
            EXPECT_GE(r.width(), metrics.horizontalAdvance(cell(*w, row, column))) << "column " << column << " whole";
        }
    }
    EXPECT_LT(table->columnWidth(0), metrics.horizontalAdvance(QString::fromStdString(names[0])))
        << "the longest name is cut short";
    EXPECT_LE(w->phones_dlg->width(), w->phones_dlg->screen()->availableGeometry().width());
}

TEST_F(PhonesDialog, ControlsInAPhoneNameAreShownAsEscapes) {
    Settings cfg = fixture();
    const std::string name = "Evil\xE2\x80\xAE" "gpj.exe";  // U+202E RIGHT-TO-LEFT OVERRIDE
    // This phone has a record but no folder, and still gets a row: the fixture's three and this
    // one make the four waited for below.
    record_backup(folder, report(name, true, system_clock::now()));
    auto w = open(cfg);
    w->phones_btn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->phones_tbl->rowCount() == 4; }, 10000));
    int found = -1;
    for (int row = 0; row < 4; ++row) {
        // row_of() would not find it by its stored name, because the shown text differs from that
        // name; the part before the control character is enough to pick out the row.
        if (cell(*w, row, 0).startsWith("Evil")) found = row;
    }
    ASSERT_GE(found, 0);
    EXPECT_FALSE(cell(*w, found, 0).contains(QChar(0x202E)));
    EXPECT_TRUE(cell(*w, found, 0).endsWith("gpj.exe"));
}

// An overdue phone comes first, says since when, and its row's menu stops
// watching it (until its next backup).
TEST_F(PhonesDialog, AnOverduePhoneComesFirstAndItsMenuStopsWatchingIt) {
    Settings cfg = settings();
    folder = cfg["backup_dir"].get<std::string>();
    fs::create_directories(folder);
    record_backup(folder, report("Alpha", true, system_clock::now() - hours(1)));
    // Eight days is one day past the limit of seven, so the phone has been overdue since
    // `zed_ended` plus seven days, which is yesterday. By name alone "Zed" would come after
    // "Alpha", so finding it in row 0 shows that overdue phones are put first.
    const auto zed_ended = system_clock::now() - hours(24 * 8);
    record_backup(folder, report("Zed", true, zed_ended));
    auto w = open(cfg);
    w->phones_btn->click();
    ASSERT_TRUE(wait_for_row(*w, "Zed"));
    EXPECT_EQ(cell(*w, 0, 0), "Zed");
    EXPECT_EQ(cell(*w, 0, 1), "overdue since " + local_minute(zed_ended + hours(24 * 7)));
    EXPECT_EQ(cell(*w, 1, 1), "healthy");
    EXPECT_TRUE(w->phones_tbl->item(0, 1)->font().bold());
    EXPECT_EQ(w->phones_tbl->item(0, 1)->toolTip(),
              "Last complete backup: " + local_minute(zed_ended) + ". Overdue 7 days after it.");

    // Stands in for a right click on the row. The position is in the viewport's coordinates, as
    // visualItemRect() gives it, and tells the dialog which phone is meant. The menu is then
    // looked up among the dialog's children, so the handler has to return with the menu still
    // there; one that blocked until the menu closed would hang the test.
    emit w->phones_tbl->customContextMenuRequested(w->phones_tbl->visualItemRect(w->phones_tbl->item(0, 1)).center());
    const auto menus = w->phones_dlg->findChildren<QMenu*>();
    QAction* stop = nullptr;
    for (QMenu* m : menus) {
        for (QAction* a : m->actions())
            if (a->text() == "Stop watching until its next backup") stop = a;
    }
    ASSERT_NE(stop, nullptr);
    stop->trigger();
    // Once it is no longer watched the phone loses its place at the top: it moves to row 1, behind
    // "Alpha". The wait checks name and health together, so a table that is only half updated does
    // not pass.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(*w, 1, 0) == "Zed" && cell(*w, 1, 1) == "not watched"; }, 10000));
    EXPECT_TRUE(wait_for_log(*w, "Zed is not watched until its next backup."));
}

TEST_F(PhonesDialog, RefreshPicksUpANewRecord) {
    Settings cfg = fixture();
    auto w = open(cfg);
    w->phones_btn->click();
    ASSERT_TRUE(wait_for_row(*w, "Pixel 8"));
    ASSERT_EQ(cell(*w, row_of(*w, "Pixel 8"), 2), "never");

    // Both records are written before the click, so a single read of the folder picks them up
    // together.
    record_backup(folder, report("Pixel 8", true, system_clock::now()));
    record_backup(folder, report("Tablet 2", false, system_clock::now()));
    w->phones_refresh_btn->click();
    // Waits for the new phone, not for "Pixel 8", whose row was there before the refresh. When the
    // new row shows, the other one comes from the same read and can be checked without a further
    // wait.
    ASSERT_TRUE(wait_for_row(*w, "Tablet 2"));
    EXPECT_EQ(cell(*w, row_of(*w, "Tablet 2"), 3), "ended early");
    EXPECT_EQ(cell(*w, row_of(*w, "Pixel 8"), 3), "done");
    EXPECT_TRUE(cell(*w, row_of(*w, "Pixel 8"), 2).endsWith("(just now)"));
    EXPECT_EQ(w->phones_tbl->rowCount(), 4);
}

// Refreshes asked for while a read runs are not lost: the last one reads
// the folder again after the running read.
TEST_F(PhonesDialog, ARefreshDuringAReadIsNotLost) {
    Settings cfg = fixture();
    auto w = open(cfg);
    w->phones_btn->click();  // a read starts
    // Written after the first read was started, so that read may already have passed the records
    // by. Whether it did or not, the row must show in the end, which needs a read that begins
    // after the refresh clicks below.
    record_backup(folder, report("Tablet 2", true, system_clock::now()));
    w->phones_refresh_btn->click();
    w->phones_refresh_btn->click();
    ASSERT_TRUE(wait_for_row(*w, "Tablet 2"));
    EXPECT_EQ(w->phones_tbl->rowCount(), 4);
}

TEST_F(PhonesDialog, AnOpenDialogShowsABackupAsSoonAsItEnds) {
    Settings cfg = settings();
    auto w = open(cfg);
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    w->server->tracker()->set_quiet_period(std::chrono::milliseconds(0));  // the session is the whole backup
    w->phones_btn->click();
    // Waits until the first read has ended and found nothing. Only then does the phone connect, so
    // the row that appears later can come only from the refresh at the end of the session.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->phones_note_lbl->text() == "No phone has backed up here yet."; },
                                10000));
    {
        // The port is known only once the server runs, and the access code is the one in the
        // window's settings. The inner block destroys the client before the dialog is checked.
        client::PhoneClient phone("127.0.0.1", static_cast<int>(w->server->port()), cfg["code"].get<std::string>(),
                                  "Pixel 8");
        ASSERT_EQ(phone.put_bytes("DCIM/a.jpg", "abcd", 1'700'000'000'000).status, client::PutStatus::stored_new);
        phone.end();
    }
    ASSERT_TRUE(wait_for_row(*w, "Pixel 8"));  // no click
    const int row = row_of(*w, "Pixel 8");
    EXPECT_EQ(cell(*w, row, 3), "done");
    EXPECT_EQ(cell(*w, row, 4), "1 file, 4 B");
}

// A disk that is not mounted: the empty mount point must not read as an
// empty backup, nor show the free space of the disk below it.
TEST_F(PhonesDialog, AFolderThatLostItsMarkerShowsTheLastRecordedFigures) {
    Settings cfg = fixture();
    // The order matters. The folder is marked and a backup recorded while it is whole; then it is
    // emptied and made again without its marker. A folder that never had a marker is shown as an
    // ordinary one, as the "empty" case further down does, so without this call the warning would
    // not be expected.
    mark_backup_folder(folder);
    record_backup(folder, report("Pixel 8", true, system_clock::now() - hours(3)));
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto w = open(cfg);
    w->phones_btn->click();
    ASSERT_TRUE(wait_for_row(*w, "Pixel 8")) << w->phones_note_lbl->text().toStdString();
    // Only the recorded phone is left. The other two of the fixture were known by their folders
    // alone, and those are gone.
    EXPECT_EQ(w->phones_tbl->rowCount(), 1);
    // One column fewer than usual: a single column with the figures of the last backup takes the
    // place of "Stored now" and "Previous versions", which cannot be counted while the folder's
    // contents are missing.
    EXPECT_EQ(w->phones_tbl->columnCount(), 5);
    EXPECT_EQ(w->phones_tbl->horizontalHeaderItem(4)->text(), QString::fromUtf8("Last backup\u2019s figures"));
    EXPECT_EQ(cell(*w, 0, 3), "done");
    EXPECT_EQ(cell(*w, 0, 4), "2 new, 0 changed, 0 identical, 0 failed, 0 B received (0 files checked)");
    // Compared as a whole, so that a free-space figure after the path would fail the test.
    EXPECT_EQ(w->phones_dir_lbl->text(), "Backup folder: " + QString::fromStdString(folder.string()));
    EXPECT_EQ(w->phones_note_lbl->text().toStdString(),
              "The backup folder " + folder.string() +
                  " has lost its marker file .drisk-backup-folder: the disk that holds it may not be mounted. The "
                  "figures below are the last ones recorded.");
}

// One state of the backup folder and the note it leads to. `make` is a plain function pointer, so
// the lambdas given for it cannot capture anything and get the folder as their argument.
struct FolderCase {
    const char* name;
    void (*make)(const fs::path& folder);
    // Only the beginning of the note, since the rest may hold the folder's path or a system error
    // text that differs between machines.
    const char* note_starts;
};

// GoogleTest finds this by the argument's type and prints the case's name in its messages, where
// it would otherwise print the bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class PhonesDialogFolder : public WindowTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(PhonesDialogFolder, SaysWhyNoPhoneIsListed) {
    Settings cfg = settings();
    const fs::path folder = cfg["backup_dir"].get<std::string>();
    // Runs before the window is opened, so the dialog's first read already meets the folder in
    // this state. The "missing" case does nothing here and relies on settings() naming a folder
    // that does not exist yet.
    GetParam().make(folder);
    auto w = open(cfg);
    w->phones_btn->click();
    const QString note = QString::fromUtf8(GetParam().note_starts);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->phones_note_lbl->text().startsWith(note); }, 10000))
        << w->phones_note_lbl->text().toStdString();
    EXPECT_EQ(w->phones_tbl->rowCount(), 0);
    EXPECT_TRUE(w->phones_dir_lbl->text().startsWith("Backup folder: " + QString::fromStdString(folder.string())));
}

// The "empty" case does hold the folder of older copies, which must not be taken for a phone. The
// names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores; hence "a_file".
INSTANTIATE_TEST_SUITE_P(
    Folders, PhonesDialogFolder,
    ::testing::Values(FolderCase{"empty", [](const fs::path& f) { fs::create_directories(f / ".previous-versions"); },
                                 "No phone has backed up here yet."},
                      FolderCase{"missing", [](const fs::path&) {},
                                 "Nothing is backed up yet: the backup folder "},
                      FolderCase{"a_file", [](const fs::path& f) { write_file(f, "not a folder"); },
                                 "Could not read the backup folder: "}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Compares pixels of the drawn widgets with the palette. Backgrounds and lines are read at fixed
// points near an edge or corner, where no text is expected. Text is only searched for by colour,
// because the place of its pixels depends on the font. The table needs at least one row, or there
// is no cell text to find.
void expect_dialog_styled(window::ServerWindowProbe& w, const window::Palette& p) {
    SCOPED_TRACE(std::string(p.name));
    EXPECT_EQ(shot(w.phones_dlg).pixelColor(2, 2), colour(p.bg));
    const QImage table = shot(w.phones_tbl);
    EXPECT_EQ(table.pixelColor(0, table.height() - 1), colour(p.line)) << "the table's border";
    EXPECT_EQ(shot(w.phones_tbl->viewport()).pixelColor(w.phones_tbl->viewport()->width() - 2,
                                                        w.phones_tbl->viewport()->height() - 2),
              colour(p.field));
    const QImage header = shot(w.phones_tbl->horizontalHeader());
    EXPECT_EQ(header.pixelColor(header.width() - 2, 2), colour(p.surface));
    // Three points, so that the line must run the full width of the header and not stop after the
    // last column.
    for (int x : {2, header.width() / 2, header.width() - 2})
        EXPECT_EQ(header.pixelColor(x, header.height() - 1), colour(p.line)) << "the line under the header at " << x;
    EXPECT_TRUE(has_colour(header, colour(p.muted))) << "header text";
    EXPECT_TRUE(has_colour(shot(w.phones_tbl->viewport()), colour(p.ink))) << "cell text";
    const QImage refresh = shot(w.phones_refresh_btn);
    EXPECT_EQ(refresh.pixelColor(2, 2), colour(p.field));
    EXPECT_TRUE(has_colour(refresh, colour(p.ink)));
    EXPECT_TRUE(has_colour(shot(w.phones_note_lbl), colour(p.muted)));
}

TEST_F(PhonesDialog, TakesTheWindowsPaletteAndFollowsAThemeChangeWhileOpen) {
    Settings cfg = fixture();
    cfg["theme"] = "dark";
    auto w = open(cfg);
    w->phones_btn->click();
    // The rows have to be there before the colours are checked, since the check looks for cell
    // text; the window must also be on screen by then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->phones_tbl->rowCount() == 3; }, 10000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->phones_dlg));
    expect_dialog_styled(*w, window::DARK_PALETTE);

    // Checked right after the click with no wait between, so the open dialog has to take the new
    // palette within the click itself.
    w->theme_light_btn->click();
    expect_dialog_styled(*w, window::LIGHT_PALETTE);
}

}  // namespace
}  // namespace drisk::test

namespace drisk::test {
namespace {

// "Warnings…": a value that cannot be used is refused with a sentence and
// nothing is saved; values that can are saved to config.json, where the
// service reads them.
TEST_F(WindowTest, WarningsRefuseWrongValuesAndSaveTheRest) {
    auto w = open(settings());
    w->phones_btn->click();
    w->phones_settings_btn->click();
    ASSERT_TRUE(w->health_dlg->isVisible());
    // The values shown when the settings hold none of their own: 30 days, 10 percent free, and
    // both limits on old copies switched off.
    EXPECT_EQ(w->disk_days_entry->text(), "30");
    EXPECT_EQ(w->disk_free_entry->text(), "10");
    EXPECT_FALSE(w->thinning_box->isChecked());
    EXPECT_FALSE(w->cap_box->isChecked());

    // What is typed into the five entries, as text, so that input which is no number can be tried
    // too, and the exact sentence expected in answer.
    struct Case {
        const char *days, *all, *daily, *weekly, *cap;
        const char* refusal;
    };
    // Each row spoils one thing and leaves the rest usable, so the sentence shows which check
    // refused it: 0 days lies below the range 1 to 365, keeping every copy for 40 days goes beyond
    // the 30 of one a day, "x" is no number, and -2 GB is not above 0.
    const Case refused[] = {
        {"0", "1", "30", "365", "10", "The days before the disk is full must be a whole number from 1 to 365."},
        {"30", "40", "30", "365", "10",
         "The days of thinning must grow from one step to the next: every copy, one a day, one a week."},
        {"30", "1", "x", "365", "10", "The days of thinning must be whole numbers (the last may stay empty)."},
        {"30", "1", "30", "365", "-2", "The space for old copies must be a number of GB above 0."},
    };
    // Both boxes start unticked. They are ticked so that the thinning and space values count as
    // part of what is being saved.
    w->thinning_box->setChecked(true);
    w->cap_box->setChecked(true);
    for (const Case& c : refused) {
        w->disk_days_entry->setText(c.days);
        w->keep_all_entry->setText(c.all);
        w->keep_daily_entry->setText(c.daily);
        w->keep_weekly_entry->setText(c.weekly);
        w->cap_entry->setText(c.cap);
        w->health_save_btn->click();
        EXPECT_EQ(w->health_error_lbl->text().toStdString(), c.refusal);
        EXPECT_TRUE(w->health_dlg->isVisible());
        // config_written() is asked first, so config_file() is not read when nothing has been
        // written. If a file does exist, it must not hold the thinning key, which only a
        // successful save would add.
        EXPECT_FALSE(config_written() && config_file().contains("previous_versions_thinning")) << c.refusal;
    }

    w->disk_days_entry->setText("14");
    w->keep_all_entry->setText("2");
    w->keep_daily_entry->setText("60");
    // The last step may stay empty, and is saved as null below. The steps still grow: 2 days of
    // every copy, then 60 days of one a day.
    w->keep_weekly_entry->setText("");
    w->cap_entry->setText("2.5");
    w->health_save_btn->click();
    EXPECT_FALSE(w->health_dlg->isVisible());
    const Settings saved = config_file();
    EXPECT_EQ(saved["disk_warning_days"], 14);
    // This entry was not touched, and its shown value is saved along with the changed ones.
    EXPECT_EQ(saved["disk_warning_free_percent"], 10);
    EXPECT_EQ(saved["previous_versions_thinning"], Settings::parse(R"({"all_days": 2, "daily_days": 60, "weekly_days": null})"));
    EXPECT_EQ(saved["previous_versions_max_gb"], 2.5);
    // Reads the saved values back through the function that interprets the health settings, so the
    // dialog cannot write something that this reader would reject.
    EXPECT_TRUE(read_health_settings(saved).problems.empty());
}

TEST_F(PhonesDialog, BrowseOpensFromTheDialogAndFromATrayLine) {
    // Set before the window is opened, as the tray's menu used further down belongs to that
    // window.
    window::pretend_tray_available(true);
    Settings cfg = fixture();
    write_file(folder / "Tablet" / "notes.txt", "n");
    record_backup(folder, report("Tablet", true, system_clock::now() - hours(1)));
    auto w = open(cfg);
    w->phones_btn->click();
    w->phones_browse_btn->click();
    // Asks for the open dialogs anew each time. They go away after closing, so a kept list, or the
    // pointer `first` once its dialog is closed, must not be used later on.
    auto browsers = [&] { return window::BrowseDialog::open_over(w->root); };
    ASSERT_EQ(browsers().size(), 1);
    window::BrowseDialog* first = browsers().front();
    EXPECT_TRUE(first->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first->loading(); }, 10000));
    // Every phone to choose from, the first chosen.
    EXPECT_GE(first->phone_box->findText(QStringLiteral("Pixel 8")), 0);
    EXPECT_GE(first->phone_box->findText(QStringLiteral("Tablet")), 0);
    EXPECT_EQ(first->phone_box->currentIndex(), 0);
    first->close();  // and it goes
    // The dialog goes only once the event loop has run, so this is waited for. With none left, the
    // single dialog counted after the tray click must be a new one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return browsers().isEmpty(); }, 10000));

    // The tray's line of a phone browses that phone.
    emit w->tray_backups_menu->aboutToShow();
    // Emitting aboutToShow above stands for the user opening the menu, so that its lines are up to
    // date before they are searched.
    QAction* line = nullptr;
    for (QAction* a : w->tray_backups_menu->actions()) {
        // The colon is part of the match, so that a phone whose name merely begins with "Tablet"
        // is not taken.
        if (a->text().startsWith(QStringLiteral("Tablet: "))) line = a;
    }
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->isEnabled());
    line->trigger();
    ASSERT_EQ(browsers().size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !browsers().front()->loading(); }, 10000));
    EXPECT_EQ(browsers().front()->phone_box->currentText(), QStringLiteral("Tablet"));
    // notes.txt is the only thing in this phone's folder. Together with the name in the box, the
    // single entry shows that the tree was filled for the chosen phone and not for the first in
    // the list.
    EXPECT_EQ(browsers().front()->tree->topLevelItemCount(), 1);
}

}  // namespace
}  // namespace drisk::test
