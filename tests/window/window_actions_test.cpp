// The window's controls: start and stop, the port check, saving, the code
// actions, the folder actions, theme clicks and closing.
#include "core/folder/backup_folder_guard.h"
#include "client/phone_client.h"
#include "core/records/phone_records.h"
#include "window_fixture.h"
#include "window_test_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace drisk::test {
namespace {

namespace fs = std::filesystem;

// The status text of a window without a running server, with its dot, for the tests that compare
// the whole label.
const QString STOPPED = QString::fromUtf8("\u25CF Stopped");

// Follows one start through all it touches: the status and its colour, the locked controls, the
// saved settings, the log, and a real client's session over the port.
TEST_F(WindowTest, StartRunsTheServerAndLocksItsSettings) {
    Settings cfg = settings();
    const int port = cfg["port"].get<int>();
    auto w = open(cfg);
    w->toggle_btn->click();

    // Asserted, not just expected, as a window without a server would make the rest of the test
    // meaningless.
    ASSERT_TRUE(w->server && w->server->running());
    EXPECT_EQ(w->status_lbl->text(), QString::fromUtf8("\u25CF Running on port %1").arg(port));
    // The colour is looked for in a picture of the label as drawn, so a style that is set but does
    // not reach the screen would fail.
    EXPECT_TRUE(has_colour(shot(w->status_lbl), colour(window::LIGHT_PALETTE.ok)));
    EXPECT_EQ(w->toggle_btn->text(), "Stop server");
    EXPECT_FALSE(w->name_entry->isEnabled());
    EXPECT_FALSE(w->port_entry->isEnabled());
    EXPECT_FALSE(w->choose_btn->isEnabled());
    // These controls do not touch what the running server was started with, or, like the new code,
    // can reach it while it runs, so they stay usable.
    for (QWidget* still : std::initializer_list<QWidget*>{w->open_btn, w->copy_btn, w->new_code_btn, w->autostart_box,
                                                          w->theme_system_btn, w->theme_light_btn, w->theme_dark_btn})
        EXPECT_TRUE(still->isEnabled()) << still->objectName().toStdString();
    EXPECT_EQ(config_file()["port"], port) << "start saves first";
    EXPECT_TRUE(wait_for_log(*w, QStringLiteral("Listening on port %1").arg(port)));
    // The client connects with the code from the settings, and end() closes the session properly;
    // the "done" line shows that the server's events travel all the way to the window's log.
    client::PhoneClient phone("127.0.0.1", port, cfg["code"].get<std::string>(), "Pixel");
    phone.end();
    EXPECT_TRUE(wait_for_log(*w, "Pixel: done."));
}

TEST_F(WindowTest, StopShowsStoppedAtOnceAndItsLogLineAtTheNextPoll) {
    auto w = open(settings());
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    // The port is read while there is a server to ask: stopping empties the pointer.
    const int port = static_cast<int>(w->server->port());
    ASSERT_TRUE(wait_for_log(*w, "Listening on port"));

    // The same button stops the server. The status, the button and the entries change within the
    // click, while the log line is still waiting in the queue.
    w->toggle_btn->click();
    EXPECT_FALSE(w->server);
    EXPECT_EQ(w->status_lbl->text(), STOPPED);
    EXPECT_EQ(w->toggle_btn->text(), "Start server");
    EXPECT_TRUE(w->name_entry->isEnabled());
    EXPECT_TRUE(w->port_entry->isEnabled());
    EXPECT_TRUE(w->choose_btn->isEnabled());
    // This has to come before wait_for_log, which lets the poll run and so brings the line in.
    EXPECT_FALSE(log_text(*w).contains("Server stopped.")) << "the line goes through the queue";
    EXPECT_TRUE(wait_for_log(*w, "Server stopped."));
    EXPECT_TRUE(port_is_free(port));
}

// Each parameter is a text typed into the port entry that start has to refuse.
class BadPort : public WindowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadPort, ShowsTheErrorBoxAndWritesNothing) {
    auto w = open(settings());
    type_into(w->port_entry, QString::fromUtf8(GetParam()));
    w->toggle_btn->click();

    const auto shown = window::Dialogs::shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Drisk Server");
    EXPECT_EQ(shown[0].text, "Port must be a number from 1024 to 65535.");
    // The port is checked before the settings are saved, so a refused port leaves no file. A start
    // that fails later, at the port or the folder, has saved by then.
    EXPECT_FALSE(config_written());
    EXPECT_FALSE(w->server);
    EXPECT_EQ(w->status_lbl->text(), STOPPED);
}

// 1023 and 65536 lie just outside the range on either side; the last five are not whole numbers at
// all. The tests are named by index, as GoogleTest allows only letters, digits and underscores in
// a name, and "12.5" or an empty text would not do.
INSTANTIATE_TEST_SUITE_P(Ports, BadPort, ::testing::Values("80", "1023", "65536", "abc", "", "12.5", "--2000"),
                         [](const auto& param_info) { return "case_" + std::to_string(param_info.index); });

TEST_F(WindowTest, PortWithBlanksAroundItIsThatNumber) {
    auto w = open(settings());
    const int port = free_port();
    type_into(w->port_entry, QStringLiteral("  %1 ").arg(port));
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    EXPECT_EQ(w->server->port(), port);
    EXPECT_EQ(config_file()["port"], port);
}

// One text in the port entry and what a save makes of it. With keeps_previous set, the port from
// before stays in the file and stored is not looked at.
struct PortSave {
    const char* name;
    const char* entry;
    bool keeps_previous;
    std::int64_t stored;
};

// GoogleTest finds this overload by the argument's type and uses it to name the case in its
// output; without it, it would print the struct's raw bytes.
void PrintTo(const PortSave& p, std::ostream* os) { *os << p.name; }

class PortOnSave : public WindowTest, public ::testing::WithParamInterface<PortSave> {};

// A click on the autostart box saves; the port is stored only when it is a
// whole number, and its range is not checked there.
TEST_P(PortOnSave, AutostartClickStoresOnlyAWholeNumber) {
    Settings cfg = settings();
    // Taken before the window opens, as the texts that are no number must leave exactly this port
    // in the file.
    const std::int64_t previous = cfg["port"].get<std::int64_t>();
    auto w = open(cfg);
    type_into(w->port_entry, QString::fromUtf8(GetParam().entry));
    w->autostart_box->click();

    const Settings file = config_file();
    EXPECT_EQ(file["port"], GetParam().keeps_previous ? previous : GetParam().stored);
    EXPECT_EQ(file["autostart"], true);
    EXPECT_TRUE(window::Dialogs::shown().empty()) << "nothing is reported";
}

// Blanks around a number and a leading plus sign are accepted, so " 4242 " is stored as 4242 and
// "+1500" as 1500. 70000 is a whole number and is stored although no start would accept it.
INSTANTIATE_TEST_SUITE_P(Ports, PortOnSave,
                         ::testing::Values(PortSave{"text", "abc", true, 0}, PortSave{"empty", "", true, 0},
                                           PortSave{"blanks_around", " 4242 ", false, 4242},
                                           PortSave{"above_range", "70000", false, 70000},
                                           PortSave{"plus_sign", "+1500", false, 1500}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The two checks differ on purpose of use: saving asks only for a whole number, starting asks for
// the range as well. So 70000 reaches the file and is then refused with one error box.
TEST_F(WindowTest, PortAboveRangeIsSavedByAThemeClickAndRefusedAtStart) {
    auto w = open(settings());
    type_into(w->port_entry, "70000");
    w->theme_dark_btn->click();
    EXPECT_EQ(config_file()["port"], 70000);
    w->toggle_btn->click();
    ASSERT_EQ(window::Dialogs::shown().size(), 1u);
    EXPECT_FALSE(w->server);
}

TEST_F(WindowTest, EmptyServerNameBecomesTheHostNameButTheEntryStaysEmpty) {
    auto w = open(settings());
    // Blanks alone count as an empty name, and the host name then goes to both the server and the
    // file. The entry keeps what was typed.
    type_into(w->name_entry, "   ");
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    EXPECT_EQ(w->server->name(), host_name());
    EXPECT_EQ(config_file()["name"], host_name());
    EXPECT_EQ(w->name_entry->text(), "   ");
}

TEST_F(WindowTest, AFailedStartLogsOneBadLineNamingTheCauseAndTheWayOn) {
    Settings cfg = settings();
    const int port = cfg["port"].get<int>();
    // This socket takes the port before the window tries it, so the server's own attempt fails.
    // The address is left zero, which means all local addresses, and the socket stays open through
    // both cases.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // An ordinary file given as the backup folder, which the system refuses with "Not a
    // directory".
    const fs::path afile = dir / "afile";
    test::write_file(afile, "x");
    const struct {
        std::string backup_dir;
        QString line;
    } cases[] = {
        {cfg["backup_dir"].get<std::string>(),
         QStringLiteral("Could not start on port %1: Port %1 is in use by another program. Enter a free port from "
                        "1024 to 65535 and start again, or end that program.")
             .arg(port)},
        {afile.string(), QStringLiteral("The backup folder %1 cannot be used: Not a directory. Choose another "
                                        "folder with Choose\u2026 and start again.")
                             .arg(QString::fromStdString(afile.string()))},
    };
    // The port is held in both cases, yet the second one must name the folder: a folder that
    // cannot be used is reported ahead of a port that is taken.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backup_dir);
        cfg["backup_dir"] = c.backup_dir;
        auto w = open(cfg);
        w->toggle_btn->click();
        EXPECT_FALSE(w->server);
        EXPECT_EQ(w->toggle_btn->text(), "Start server");
        EXPECT_TRUE(config_written()) << "the settings were saved before the attempt";
        ASSERT_TRUE(wait_for_log(*w, c.line)) << log_text(*w).toStdString();
        // A failure passes through several steps on its way to the log, and only one of them may
        // write the line.
        EXPECT_EQ(log_text(*w).count(c.line), 1);
        EXPECT_EQ(w->now_lbl->text(), c.line) << "a bad line reaches the now line";
    }
    ::close(holder);
}

TEST_F(WindowTest, NewCodeReachesTheRunningServer) {
    auto w = open(settings());
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    const int port = static_cast<int>(w->server->port());
    const std::string old_code = w->code_entry->text().toStdString();

    // The answer to the next question is laid down beforehand, so the click runs through without a
    // box that waits for a user.
    window::Dialogs::set_next_yes_no(false);
    w->new_code_btn->click();
    EXPECT_EQ(w->code_entry->text().toStdString(), old_code) << "answered no: nothing changes";

    window::Dialogs::set_next_yes_no(true);
    w->new_code_btn->click();
    const std::string new_code = w->code_entry->text().toStdString();
    EXPECT_NE(new_code, old_code);
    EXPECT_TRUE(std::regex_match(new_code, std::regex("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}")));
    const auto shown = window::Dialogs::shown();
    // The question answered with no was recorded too, so the second question is at index 1.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].title, "Drisk Server");
    EXPECT_EQ(shown[1].text,
              "Make a new access code? Phones using the old code will need the new one before their next backup.");
    EXPECT_EQ(config_file()["code"], new_code);
    EXPECT_TRUE(wait_for_log(*w, "New access code created."));

    {
        // The server was not restarted in between, so this connection works only if the new code
        // was handed to the running one.
        client::PhoneClient phone("127.0.0.1", port, new_code, "Pixel");
        phone.end();
    }
    // The client logs in within its constructor, so a refused code shows up as an exception from
    // there. The ten seconds keep a silent server from holding up the test.
    EXPECT_THROW(client::PhoneClient("127.0.0.1", port, old_code, "Pixel", std::chrono::seconds(10)),
                 client::ClientError);
}

TEST_F(WindowTest, CopyPutsTheCodeOnTheClipboardAndSaysSo) {
    auto w = open(settings());
    // Another text is put there first, so that the check cannot pass on a code that was already on
    // the clipboard.
    QApplication::clipboard()->setText("something else");
    w->copy_btn->click();
    EXPECT_EQ(QApplication::clipboard()->text(), w->code_entry->text());
    // Three groups of four characters and two hyphens make 14.
    EXPECT_EQ(QApplication::clipboard()->text().size(), 14);
    EXPECT_EQ(w->now_lbl->text(), "Access code copied.");
}

TEST_F(WindowTest, ChooseFolderSavesThePickAndCancelChangesNothing) {
    auto w = open(settings());
    const QString before = w->dir_entry->text();

    // No folder stands for a cancelled chooser: neither the entry nor the file may change.
    window::Dialogs::set_next_folder(std::nullopt);
    w->choose_btn->click();
    EXPECT_EQ(w->dir_entry->text(), before);
    EXPECT_FALSE(config_written());

    // This folder is not created by the test; the pick is saved as it is, with its text unchanged.
    const QString picked = QString::fromStdString((dir / "picked").string());
    window::Dialogs::set_next_folder(picked);
    w->choose_btn->click();
    EXPECT_EQ(w->dir_entry->text(), picked);
    EXPECT_EQ(config_file()["backup_dir"], picked.toStdString());

    const auto shown = window::Dialogs::shown();
    // The cancelled chooser counts as shown as well. Its recorded text is the folder it started
    // in, which for the first one is the entry's value before any change.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Choose the backup folder");
    EXPECT_EQ(shown[0].text, before) << "the chooser starts in the folder shown";
}

TEST_F(WindowTest, ChooseFolderStartsAtHomeWhenTheEntryIsEmpty) {
    Settings cfg = settings();
    // An empty entry gives the chooser no folder to start in, so it has to fall back to the home
    // folder. The chooser is cancelled, as only its start is of interest.
    cfg["backup_dir"] = "";
    auto w = open(cfg);
    window::Dialogs::set_next_folder(std::nullopt);
    w->choose_btn->click();
    ASSERT_EQ(window::Dialogs::shown().size(), 1u);
    EXPECT_EQ(window::Dialogs::shown()[0].text.toStdString(), window_test_env->home.string());
}

TEST_F(WindowTest, OpenCreatesAndOpensTheFolderTheServiceWritesTo) {
    Settings cfg = settings();
    // A path that needs work before it can be used: the tilde stands for the home folder, and
    // "Phone backups/.." cancels out, which leaves Backups in the home folder.
    cfg["backup_dir"] = "~/Phone backups/../Backups";
    auto w = open(cfg);
    // Removes the note of an earlier run, or the waits below would end at once on the old text.
    fs::remove(window_test_env->xdg_open_log);
    w->open_btn->click();

    // A server made from the same setting says which folder it would write to. Comparing with it
    // keeps the button and the service from resolving one setting to two folders.
    const auto service_dir = BackupServer::create("~/Phone backups/../Backups", 1024, "X", "n", {})->backup_dir();
    EXPECT_EQ(service_dir, window_test_env->home / "Backups");
    EXPECT_TRUE(fs::is_directory(service_dir));
    // xdg-open is not waited for; its note arrives on its own time.
    ASSERT_TRUE(QTest::qWaitFor([] { return fs::exists(window_test_env->xdg_open_log); }, 10000));
    // The file can exist before its text has been written, so its content is waited for
    // separately.
    ASSERT_TRUE(QTest::qWaitFor([] { return !read_file(window_test_env->xdg_open_log).empty(); }, 10000));
    EXPECT_EQ(read_file(window_test_env->xdg_open_log), service_dir.string() + "\n");
}

TEST_F(WindowTest, OpenWithoutXdgOpenWarnsButCreatesTheFolder) {
    Settings cfg = settings();
    auto w = open(cfg);
    QStringList started;
    // Returning false stands for a program that could not be started. The arguments are still
    // noted, to show that the attempt was made with the right folder.
    window::Dialogs::set_starter([&](const QString& program, const QStringList& args) {
        started << program << args;
        return false;
    });
    w->open_btn->click();
    EXPECT_EQ(started, QStringList({"xdg-open", QString::fromStdString(cfg["backup_dir"].get<std::string>())}));
    // The folder is there although nothing could open it, so the log line can point the user to an
    // existing place.
    EXPECT_TRUE(fs::is_directory(cfg["backup_dir"].get<std::string>()));
    const QString line = QStringLiteral("xdg-open is not available to open the folder. Open %1 in a file manager, or "
                                        "install xdg-utils.")
                             .arg(QString::fromStdString(cfg["backup_dir"].get<std::string>()));
    EXPECT_TRUE(wait_for_log(*w, line));
    EXPECT_EQ(w->now_lbl->text(), line);
}

TEST_F(WindowTest, OpenOfAWrongOrUnmountedFolderSaysSoAndOpensNothing) {
    test::write_file(dir / "file", "x");
    const fs::path unmounted = dir / "disk";
    fs::create_directories(unmounted);
    // Marking the folder and then removing first the marker and then the folder leaves only the
    // memory that it was used, which must be kept outside the folder itself. The marker has to go
    // first, as fs::remove does not delete a folder that still holds something.
    mark_backup_folder(unmounted);
    fs::remove(unmounted / FOLDER_MARKER);
    fs::remove(unmounted);
    // An ordinary file, a path below an ordinary file, where no folder can be made, and a known
    // folder whose marker is gone. Each has its own line with its own way on.
    const struct {
        fs::path folder;
        std::string line;
    } cases[] = {
        {dir / "file", "The backup folder " + (dir / "file").string() + " is not a folder. Choose another with "
                                                                          "Choose\u2026."},
        {dir / "file" / "below",
         "The backup folder " + (dir / "file" / "below").string() + " cannot be made (Not a directory)."},
        {unmounted, "The backup folder " + unmounted.string() + " was used before, but its marker file " +
                        std::string(FOLDER_MARKER) + " is gone: the disk that holds it may not be mounted. Mount it, then open "
                                        "it again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        Settings cfg = settings();
        cfg["backup_dir"] = c.folder.string();
        auto w = open(cfg);
        bool started = false;
        // The assignment sets the flag and also gives the true that reports success, so a start
        // that should not happen would be noticed without adding a log line of its own.
        window::Dialogs::set_starter([&](const QString&, const QStringList&) { return started = true; });
        w->open_btn->click();
        ASSERT_TRUE(wait_for_log(*w, QString::fromStdString(c.line))) << log_text(*w).toStdString();
        EXPECT_FALSE(started);
        // Creating the folder here would put backups on the disk below the mount point, so a
        // refusal must leave the path as it was.
        EXPECT_FALSE(fs::exists(unmounted)) << "made anew on the empty mount point";
    }
}

TEST_F(WindowTest, ThemeClickOnTheButtonAlreadyOnStillSavesTheChoice) {
    Settings cfg = settings("dark");
    // The theme is dark, but not marked as the user's own choice; the click has to turn this to
    // true although the theme stays the same.
    cfg["theme_chosen"] = false;
    auto w = open(cfg);
    ASSERT_TRUE(w->theme_dark_btn->isChecked());
    // A click on a button that is already on changes no state, so a save tied to the change of
    // state would never run. It has to follow the click itself.
    w->theme_dark_btn->click();
    EXPECT_TRUE(w->theme_dark_btn->isChecked());
    const Settings file = config_file();
    EXPECT_EQ(file["theme_chosen"], true);
    EXPECT_EQ(file["theme"], "dark");

    w->theme_system_btn->click();
    EXPECT_EQ(config_file()["theme"], "system");
    EXPECT_EQ(w->theme_var, "system");
}

TEST_F(WindowTest, AutostartStartsTheServerSoonAfterConstruction) {
    Settings cfg = settings();
    cfg["autostart"] = true;
    auto w = open(cfg);
    // The start comes from the event loop some time after construction, so the test waits for it
    // and goes on as soon as the server runs.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->server && w->server->running(); }, 10000));
    EXPECT_TRUE(w->status_lbl->text().startsWith(QString::fromUtf8("\u25CF Running on port ")));
}

TEST_F(WindowTest, WithoutAutostartTheWindowStaysStopped) {
    auto w = open(settings());
    // Three times the autostart delay with the event loop running, so a start that was wrongly
    // planned would have happened by then.
    QTest::qWait(3 * static_cast<int>(window::AUTOSTART_DELAY.count()));
    EXPECT_FALSE(w->server);
}

// There is no tray in this fixture, so closing ends the window even while the server runs. With a
// tray, the same close would only hide it.
TEST_F(WindowTest, CloseWhileRunningSavesStopsAndDestroysTheWindow) {
    auto w = open(settings());
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    const int port = static_cast<int>(w->server->port());
    w->model.name = "Edited name";  // changed while the entry is disabled: still saved
    QPointer<QWidget> root = w->root;

    root->close();  // the window manager's close request
    // The test runs no event loop of its own here, so the pending deletion is carried out by hand
    // before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(root.isNull());
    EXPECT_FALSE(w->server);
    EXPECT_TRUE(port_is_free(port));
    EXPECT_EQ(config_file()["name"], "Edited name");
}

TEST_F(WindowTest, RunReturnsOnceTheWindowIsClosed) {
    // The window is built here and not through open(), as run() is to be called on it and does not
    // return until the window is closed. The probe gives the test access to its parts.
    window::ServerWindow win(settings());
    window::ServerWindowProbe w(win);
    bool shown = false;
    // The timer fires inside the loop that run() starts. It notes whether the window was visible
    // before closing it, and being tied to the root widget, it would not fire after the widget's
    // destruction.
    QTimer::singleShot(300, w.root, [&] {
        shown = w.root->isVisible();
        w.root->close();
    });
    win.run();  // a hang here is ended by the test's time limit
    EXPECT_TRUE(shown);
    EXPECT_TRUE(w.root.isNull());
    EXPECT_TRUE(config_written()) << "close saves";
}

TEST_F(WindowTest, FailedSaveEndsTheActionWithABadLineAndCloseStillWorks) {
    auto w = open(settings());
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    const int port = static_cast<int>(w->server->port());
    // The temporary file's name taken by a folder: the write fails, even for root.
    fs::create_directories(config_path().string() + ".tmp");

    // The theme click changes the settings in memory, then fails to save and stops there: the
    // choice is in cfg, but the pixel near the corner still has the light background.
    w->theme_dark_btn->click();
    EXPECT_EQ(w->cfg["theme_chosen"], true) << "recorded";
    EXPECT_EQ(shot(w->root).pixelColor(2, 2), colour(window::LIGHT_PALETTE.bg)) << "but not applied";
    EXPECT_TRUE(wait_for_log(*w, "Could not save the settings: "));

    QPointer<QWidget> root = w->root;
    // Closing saves as well and meets the same blocked file. That failure must not keep the window
    // open or the port taken.
    root->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(root.isNull());
    EXPECT_TRUE(port_is_free(port));
    // The folder in the way is removed, so that it cannot block a later save to the same path.
    fs::remove(config_path().string() + ".tmp");
}

// A backup disk that is not mounted leaves an empty mount point without the
// marker: the window must not start into it until the folder is chosen again.
TEST_F(WindowTest, AFolderThatLostItsMarkerIsRefusedUntilItIsChosenAgain) {
    Settings cfg = settings();
    const int port = cfg["port"].get<int>();
    const fs::path folder = cfg["backup_dir"].get<std::string>();
    auto w = open(cfg);
    // The first start puts the marker into the folder and makes it known as used. Without this
    // start, a missing marker would just mean a new folder.
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    EXPECT_TRUE(fs::exists(folder / FOLDER_MARKER)) << "a start marks the folder";
    w->toggle_btn->click();
    ASSERT_FALSE(w->server);

    // Only the marker goes while the folder stays, which looks the same as the empty mount point
    // of a disk that is not mounted.
    fs::remove(folder / FOLDER_MARKER);
    w->toggle_btn->click();
    EXPECT_FALSE(w->server);
    EXPECT_EQ(w->toggle_btn->text(), "Start server");
    EXPECT_TRUE(port_is_free(port)) << "nothing listens";
    // The port is not what is wrong, and the way on is the window's own.
    const QString refusal =
        QStringLiteral("The backup folder %1 was used before").arg(QString::fromStdString(folder.string()));
    ASSERT_TRUE(wait_for_log(*w, refusal));
    // The refusal must appear once and under its own name, not also as a port that could not be
    // started on, which would send the user to the wrong setting.
    EXPECT_EQ(log_text(*w).count(refusal), 1);
    EXPECT_FALSE(log_text(*w).contains(QStringLiteral("Could not start on port")));
    EXPECT_TRUE(log_text(*w).contains("choose it again with Choose\u2026.")) << "the line says how to go on";
    EXPECT_FALSE(log_text(*w).contains("--dir")) << "no command line inside the window";
    // The refused start must not put the marker back, or a second click on the button would start
    // into the wrong folder.
    EXPECT_FALSE(fs::exists(folder / FOLDER_MARKER));

    // Choosing the same folder again says that it is meant.
    window::Dialogs::set_next_folder(QString::fromStdString(folder.string()));
    // The chooser returns the very folder that was refused. Picking it counts as consent, and the
    // start that follows goes through and leaves the marker in place.
    w->choose_btn->click();
    w->toggle_btn->click();
    ASSERT_TRUE(w->server && w->server->running());
    EXPECT_TRUE(fs::exists(folder / FOLDER_MARKER));
}

// Reads the records anew on each call, so it can be used in a wait for a record that is still to
// be written. It gives a copy of the first record for the device, or nothing when there is none.
std::optional<PhoneRecord> record_of(const fs::path& folder, const std::string& device) {
    for (auto& r : read_records(folder)) {
        if (r.device == device) return r;
    }
    return std::nullopt;
}

TEST_F(WindowTest, EachEndedSessionIsRecordedForItsPhoneButARefusedOneIsNot) {
    auto w = open(settings());
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    const int port = static_cast<int>(w->server->port());
    const std::string code = w->code_entry->text().toStdString();
    const fs::path folder = w->server->backup_dir();

    // A wrong code is refused while the client is being constructed, so this session never begins
    // and must leave no record.
    EXPECT_THROW(client::PhoneClient("127.0.0.1", port, "WRNG-CODE-XXXX", "Intruder", std::chrono::seconds(10)),
                 client::ClientError);
    {
        // The client lives only within its block. This one sends a single file and ends properly,
        // which makes its record a completed one.
        client::PhoneClient phone("127.0.0.1", port, code, "Pixel 8");
        ASSERT_EQ(phone.put_bytes("DCIM/a.jpg", "abc", 1'700'000'000'000).status, client::PutStatus::stored_new);
        phone.end();
    }
    {
        // This client stores two files and is destroyed at the end of the block without end(), as
        // when a phone loses its connection.
        client::PhoneClient tablet("127.0.0.1", port, code, "Tablet");
        for (const char* path : {"Docs/a.txt", "Docs/b.txt"}) {
            const auto put = tablet.put_bytes(path, path, 1'700'000'000'000);
            ASSERT_EQ(put.status, client::PutStatus::stored_new) << put.reason;
        }
    }  // gone without its end command: ended early

    // The records are written after the sessions end, at a time of the window's own, so both are
    // waited for before either is read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return record_of(folder, "Pixel 8") && record_of(folder, "Tablet"); }, 10000));
    const PhoneRecord pixel = *record_of(folder, "Pixel 8");
    EXPECT_TRUE(pixel.completed);
    EXPECT_EQ(pixel.stats.new_files, 1);
    // The three bytes of "abc", the only file this phone sent.
    EXPECT_EQ(pixel.stats.bytes, 3);
    EXPECT_EQ(pixel.peer, "127.0.0.1");
    const PhoneRecord tablet = *record_of(folder, "Tablet");
    // The early end shows only in this flag. The two files that did arrive are still counted.
    EXPECT_FALSE(tablet.completed);
    EXPECT_EQ(tablet.stats.new_files, 2);
    EXPECT_FALSE(record_of(folder, "Intruder")) << "a refused connection is no session";
}

TEST_F(WindowTest, ARecordThatCannotBeWrittenIsSaidOnceAndTheServerGoesOn) {
    auto w = open(settings());
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    const int port = static_cast<int>(w->server->port());
    const std::string code = w->code_entry->text().toStdString();
    w->server->tracker()->set_quiet_period(std::chrono::milliseconds(0));  // each session is a backup of its own
    // A folder where the records file belongs: no write can replace it.
    fs::create_directories(records_path(w->server->backup_dir()));

    // Only the start of the line is compared, as the reason in the brackets comes from the system.
    const QString failure = QStringLiteral("Pixel 8: could not record the backup (");
    // After session 1 the failure must be in the log once, after session 2 twice. Waiting for
    // exactly that number keeps the sessions apart and also shows that the first failure did not
    // stop the recording of later ones.
    for (int session = 1; session <= 2; ++session) {
        {
            client::PhoneClient phone("127.0.0.1", port, code, "Pixel 8");
            phone.end();
        }
        // The next session must not start before this backup has ended, or
        // on a busy machine both join one backup and make one record.
        ASSERT_TRUE(QTest::qWaitFor([&] { return log_text(*w).count(failure) == session; }, 10000));
    }
    // The backup itself is still reported as done both times: a record that cannot be written is a
    // separate failure and does not turn the backup into a failed one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_text(*w).count("Pixel 8: done.") == 2; }, 10000));
    EXPECT_TRUE(w->server->running());
    // Lets one more poll pass, so that a repeated line would be in the log before the final count.
    let_poll_run();
    EXPECT_EQ(log_text(*w).count(failure), 2) << "one line per failed record";
}

}  // namespace
}  // namespace drisk::test
