// The tray icon and its menu, and what starts at login. Where the desktop
// running the tests shows no tray, the window is told that there is one:
// the icon, its menu and what closing does are the window's own code either
// way, and only the desktop's drawing of the icon is left out.
#include "window/desktop/login_start.h"
#include "core/records/phone_records.h"
#include "window_fixture.h"
#include "window_test_env.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

namespace drisk::test {
namespace {

namespace fs = std::filesystem;
using window::KEEPS_RUNNING_NOTE;
using window::LIGHT_PALETTE;
using window::LoginStart;

// Fixture for the tests that need a tray whatever the desktop offers. The answer is given after
// the base SetUp and before any test body opens its window, so the window that open() builds
// already finds a tray and makes its icon and menu. Tests that want the real desktop's answer, or
// no tray, derive from WindowTest directly.
class Tray : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        window::pretend_tray_available(true);
    }
};

TEST_F(Tray, ClosingWhileTheServerRunsKeepsItInTheTrayAndSaysSoOnce) {
    auto w = open(settings());
    ASSERT_NE(w->tray, nullptr);
    w->toggle_btn->click();
    ASSERT_TRUE(w->server && w->server->running());
    const int port = static_cast<int>(w->server->port());
    // A QPointer turns null by itself when its widget is destroyed, so isNull() tells a destroyed
    // window from a hidden one without touching a dead pointer.
    QPointer<QWidget> root = w->root;

    // The second round is what could bring a second note; the count after the loop checks that it
    // does not.
    for (int round = 0; round < 2; ++round) {
        root->close();  // the window manager's close request
        // Deferred deletions wait for an event loop. Sending them by hand makes a window that was
        // marked for deletion go now, so the next check cannot pass merely because the deletion is
        // still pending.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_FALSE(root.isNull());
        EXPECT_FALSE(root->isVisible());
        EXPECT_TRUE(w->server && w->server->running());
        EXPECT_FALSE(port_is_free(port)) << "the server still listens";
        w->tray_show_act->trigger();
        EXPECT_TRUE(root->isVisible());
    }
    ASSERT_TRUE(wait_for_log(*w, KEEPS_RUNNING_NOTE));
    // The first note is in the log already. One more poll lets a late second one arrive before the
    // lines are counted.
    let_poll_run();
    EXPECT_EQ(log_text(*w).count(QString::fromUtf8(KEEPS_RUNNING_NOTE)), 1) << "said once";

    // Quit does what close did not: with the server still running, it destroys the window, stops
    // the server and gives the port back.
    w->tray_quit_act->trigger();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(root.isNull());
    EXPECT_FALSE(w->server);
    EXPECT_TRUE(port_is_free(port));
}

// The tray alone does not keep the window alive. With the server never started, the same close
// request destroys it, where the test above only saw it hidden.
TEST_F(Tray, ClosingAStoppedWindowEndsItAsWithoutATray) {
    auto w = open(settings());
    QPointer<QWidget> root = w->root;
    root->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(root.isNull());
}

TEST_F(Tray, MenuOpensTheFolderAndListsTheLastBackupPerPhone) {
    Settings cfg = settings();
    const fs::path folder = cfg["backup_dir"].get<std::string>();
    auto report = [](const std::string& device, bool completed, std::chrono::hours ago) {
        BackupReport r;
        r.decided = true;
        r.device = device;
        r.peer = "192.168.1.31";
        r.completed = completed;
        // The end time is set back from now, so the hours passed in decide the order in the menu:
        // 50 hours ago sorts below 1 hour ago.
        r.ended = std::chrono::system_clock::now() - ago;
        return r;
    };
    auto w = open(cfg);
    // The backups menu gets its items when it is about to show. Emitting the signal by hand fills
    // it without opening a popup, and the second emit below must replace the placeholder line, not
    // add to it.
    emit w->tray_backups_menu->aboutToShow();
    ASSERT_EQ(w->tray_backups_menu->actions().size(), 1);
    EXPECT_EQ(w->tray_backups_menu->actions()[0]->text(), "No phone has backed up yet.");

    // The older backup is recorded first, so the expected order, newest first, differs from the
    // order of recording.
    record_backup(folder, report("Old & tired", false, std::chrono::hours(50)));
    record_backup(folder, report("Pixel 8", true, std::chrono::hours(1)));
    emit w->tray_backups_menu->aboutToShow();
    const auto items = w->tray_backups_menu->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_TRUE(items[0]->text().startsWith("Pixel 8: ")) << "newest first";
    EXPECT_TRUE(items[0]->text().endsWith(", done"));
    // Qt takes a single ampersand in a menu text as the mark of a shortcut key and draws two as
    // one, so the device "Old & tired" has to appear here as "Old && tired".
    EXPECT_TRUE(items[1]->text().startsWith("Old && tired: ")) << "an ampersand is no shortcut mark";
    EXPECT_TRUE(items[1]->text().endsWith(", ended early"));

    std::vector<QStringList> started;
    // The starter replaces the launching of programs: it notes the program with its arguments and
    // returns true for a successful start, so no file manager opens during the test.
    window::Dialogs::set_starter([&](const QString& program, const QStringList& args) {
        started.push_back(QStringList{program} + args);
        return true;
    });
    w->tray_open_act->trigger();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (QStringList{"xdg-open", QString::fromStdString(folder.string())}));
}

// The icon's lower right corner, where the state's dot sits.
QColor corner(const QSystemTrayIcon* tray) {
    // The position is worked out from the image's real size, as an icon may hand out a pixmap of
    // another size than asked for. At 64 by 64 it is pixel 56, 56.
    const QImage image = tray->icon().pixmap(64, 64).toImage();
    return image.pixelColor(image.width() * 7 / 8, image.height() * 7 / 8);
}

// Walks the icon through idle, receiving, idle, problem and idle again, judging each state by the
// colour of the corner pixel and by the tooltip.
TEST_F(Tray, IconShowsReceivingThenIdleAndAProblemUntilTheWindowIsShown) {
    auto w = open(settings());
    w->toggle_btn->click();
    ASSERT_TRUE(w->server && w->server->running());
    // The idle colour is sampled here and used as the reference for the later returns to idle. It
    // must differ from the ok and bad colours, or those comparisons would prove nothing.
    const QColor idle = corner(w->tray);
    EXPECT_NE(idle, colour(LIGHT_PALETTE.ok));
    EXPECT_NE(idle, colour(LIGHT_PALETTE.bad));
    EXPECT_TRUE(w->tray->toolTip().contains("running on port"));

    // A log line of the kind "file" is enough to make the icon show receiving; no phone has to
    // connect. The change is waited for, as it does not come within the call.
    w->log("file", "+ Pixel/a.jpg");
    ASSERT_TRUE(QTest::qWaitFor([&] { return corner(w->tray) == colour(LIGHT_PALETTE.ok); }, 5000));
    EXPECT_TRUE(w->tray->toolTip().contains("receiving"));
    // The phone's session ends: back to idle at the next cycle.
    BackupReport ended;
    ended.decided = true;
    ended.device = "Pixel";
    ended.completed = true;
    ended.ended = std::chrono::system_clock::now();
    // The report goes in through the window's event queue, so the window handles it at its next
    // cycle as the end of a backup.
    w->events->push(window::BackupEvent{ended});
    ASSERT_TRUE(QTest::qWaitFor([&] { return corner(w->tray) == idle; }, 5000));

    // Something that is not a phone connects: a line in the log, but no
    // problem the user could act on.
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(w->server->port()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Each recv gives up after ten seconds and returns -1, which ends the loop below, so a
        // server that neither answers nor closes cannot hang the test.
        const timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string request = "GET / HTTP/1.1\r\n\r\n";
        // MSG_NOSIGNAL makes a send on a connection already closed by the other side fail with an
        // error instead of raising SIGPIPE, which would end the whole test program.
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        char buf[64];
        // Reads until recv returns 0 for the close or -1 for an error, and ten times at most, so
        // 640 bytes at the longest.
        for (int i = 0; i < 10 && ::recv(fd, buf, sizeof buf, 0) > 0; ++i) {
        }  // the server's hello, then its close
        ::close(fd);
    }
    ASSERT_TRUE(wait_for_log(*w, "127.0.0.1: not a Drisk app"));
    // The log line is there; another poll gives the icon its chance to change, so the idle colour
    // below is not just an early look.
    let_poll_run();
    EXPECT_EQ(corner(w->tray), idle);

    w->log("bad", "Could not record the backup.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return corner(w->tray) == colour(LIGHT_PALETTE.bad); }, 5000));
    EXPECT_TRUE(w->tray->toolTip().endsWith("Could not record the backup."));
    let_poll_run();
    EXPECT_EQ(corner(w->tray), colour(LIGHT_PALETTE.bad)) << "stays until seen";
    // Showing the window clears the problem within the call, which is why the colour is compared
    // without waiting.
    w->tray_show_act->trigger();
    EXPECT_EQ(corner(w->tray), idle);
}

// A phone that stopped backing up: the icon warns, the menu says which
// phone, the log says it once; its next complete backup clears all three.
TEST_F(Tray, AnOverduePhoneTurnsTheIconToAWarningUntilItBacksUpAgain) {
    Settings cfg = settings();
    cfg["disk_warning_free_percent"] = 0;  // whatever the test machine's disk holds
    const fs::path folder = cfg["backup_dir"].get<std::string>();
    fs::create_directories(folder);
    // Both the backups' times and the window's clock come from this variable, so moving it on
    // moves the test's whole idea of time.
    std::int64_t now = std::time(nullptr);
    const auto backup = [&](std::int64_t ended) {
        BackupReport r;
        r.decided = r.completed = true;
        r.device = "Tablet";
        r.started = r.ended = std::chrono::system_clock::from_time_t(ended);
        record_backup(folder, r);
    };
    // Eight days of 86400 seconds each, which the menu entry below must give as "(8 days ago)". It
    // is recorded before the window opens, so the first health check finds it.
    backup(now - 8 * 86400);
    auto w = open(cfg);
    // The clock holds a reference to now, not a copy: the later addition of 3600 puts the window
    // one hour ahead as well.
    w->clock = [&] { return now; };
    w->check_health();
    EXPECT_EQ(corner(w->tray), colour(LIGHT_PALETTE.warn));
    EXPECT_TRUE(w->tray->toolTip().contains("Tablet has not completed a backup since")) << w->tray->toolTip().toStdString();
    ASSERT_EQ(w->tray_health_acts.size(), 1u);
    EXPECT_EQ(w->tray_menu->actions()[0], w->tray_health_acts[0]) << "at the top of the menu";
    EXPECT_TRUE(w->tray_health_acts[0]->text().startsWith("Tablet overdue: last complete backup "));
    EXPECT_TRUE(w->tray_health_acts[0]->text().endsWith("(8 days ago)"));
    ASSERT_TRUE(wait_for_log(*w, "Tablet has not completed a backup since"));
    // Seen or not, it stays while it is so.
    w->tray_show_act->trigger();
    // Unlike the problem in the test above, an overdue phone is a lasting state: showing the
    // window and checking again leave the warning. This second check also must not log the line
    // again, as the count at the end shows.
    w->check_health();
    EXPECT_EQ(corner(w->tray), colour(LIGHT_PALETTE.warn));

    // The new backup ends exactly at the moved clock, so its age is zero at the next check.
    now += 3600;
    backup(now);
    w->check_health();
    EXPECT_NE(corner(w->tray), colour(LIGHT_PALETTE.warn));
    EXPECT_TRUE(w->tray_health_acts.empty());
    ASSERT_TRUE(wait_for_log(*w, "Tablet is backed up again"));
    let_poll_run();
    EXPECT_EQ(log_text(*w).count("Tablet has not completed a backup since"), 1) << "once a day";
}

// The desktop's own tray, where there is one.
TEST_F(WindowTest, RealTrayIconIsShownWhereTheDesktopHasOne) {
    // Takes back any pretended answer, so that the window and the check below both ask the real
    // desktop.
    window::pretend_tray_available(std::nullopt);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this desktop shows no tray icons (QSystemTrayIcon::isSystemTrayAvailable() is false)";
    auto w = open(settings());
    ASSERT_NE(w->tray, nullptr);
    EXPECT_TRUE(w->tray->isVisible());
    EXPECT_EQ(w->tray->contextMenu(), w->tray_menu);
    // The window is hidden first, as otherwise the show action would have nothing to change.
    w->root->hide();
    w->tray_show_act->trigger();
    EXPECT_TRUE(w->root->isVisible());
}

// Only the tray choice depends on a tray: its item in the login menu stays, but is greyed out.
TEST_F(WindowTest, WithoutATrayThereIsNoIconAndTheLoginEntryCannotBeChosen) {
    auto w = open(settings());
    EXPECT_EQ(w->tray, nullptr);
    w->login_btn->click();
    EXPECT_FALSE(w->login_tray_act->isEnabled());
    w->login_menu->hide();
}

// systemctl stands in on PATH: it notes its arguments and keeps the unit's
// state in a file.
class LoginChoice : public Tray {
protected:
    fs::path calls, state;
    void SetUp() override {
        Tray::SetUp();
        const fs::path bin = window_test_env->bin;
        calls = dir / "systemctl.log";
        state = dir / "unit-state";
        write_file(state, "disabled\n");
        // The window's calls start with --user, so the command is the script's second argument: in
        // "--user enable drisk-server.service" it is "enable", which writes "enabled" to the state
        // file for the next is-enabled to print. The script needs its execute bit, or the search
        // along PATH would pass over it.
        write_file(bin / "systemctl",
                   "#!/bin/sh\n"
                   "echo \"$*\" >> '" + calls.string() + "'\n"
                   "case \"$2\" in\n"
                   "  is-enabled) cat '" + state.string() + "' ;;\n"
                   "  enable) echo enabled > '" + state.string() + "' ;;\n"
                   "  disable) echo disabled > '" + state.string() + "' ;;\n"
                   "esac\n");
        ::chmod((bin / "systemctl").c_str(), 0755);
    }
    void TearDown() override {
        fs::remove(window_test_env->bin / "systemctl");
        fs::remove(window::autostart_entry_path());
        Tray::TearDown();
    }
    // The log file comes into being with the first call, so a missing file means no calls and
    // gives an empty string.
    std::string systemctl_calls() const { return fs::exists(calls) ? read_file(calls) : std::string(); }
};

TEST_F(LoginChoice, TrayWritesTheAutostartEntryAndServiceEnablesTheUnitEachUndoingTheOther) {
    auto w = open(settings());
    const fs::path entry = window_test_env->config / "autostart" / "drisk-server.desktop";
    ASSERT_EQ(window::autostart_entry_path(), entry);

    w->login_btn->click();
    EXPECT_TRUE(w->login_nothing_act->isChecked());
    EXPECT_TRUE(w->login_service_act->isEnabled()) << "the stand-in knows the unit";
    w->login_tray_act->trigger();
    w->login_menu->hide();
    ASSERT_TRUE(fs::exists(entry));
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Exec=\"" + QCoreApplication::applicationFilePath().toStdString() + "\" --tray\n"),
              std::string::npos)
        << text;
    // The text with the blank matches only a real enable. The query "is-enabled
    // drisk-server.service" has a "d" before the blank and so is not found.
    EXPECT_EQ(systemctl_calls().find("enable drisk"), std::string::npos) << "the unit is left alone";
    // The menu is opened again to see that it shows the choice now in force, not the one from its
    // first opening.
    w->login_btn->click();
    EXPECT_TRUE(w->login_tray_act->isChecked());
    w->login_menu->hide();

    // Going straight from the tray to the service must remove the autostart entry, or both would
    // start at login.
    w->login_service_act->trigger();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_NE(systemctl_calls().find("--user enable drisk-server.service"), std::string::npos);
    w->login_btn->click();
    EXPECT_TRUE(w->login_service_act->isChecked());
    w->login_menu->hide();

    w->login_nothing_act->trigger();
    EXPECT_NE(systemctl_calls().find("--user disable drisk-server.service"), std::string::npos);
    EXPECT_FALSE(fs::exists(entry));
    ASSERT_TRUE(wait_for_log(*w, "Nothing starts at login."));
}

// A choice that cannot be made stays readable (3:1 at least, in either
// theme, against the menu as drawn) and names its reason.
TEST_F(LoginChoice, AChoiceThatCannotBeMadeIsReadableAndSaysWhy) {
    write_file(state, "not-found\n");
    for (const char* theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        auto w = open(settings(theme));
        w->login_btn->click();
        // The menu must be on screen and laid out before it is drawn into an image and its item's
        // place is asked for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->login_menu->isVisible(); }, 5000));
        EXPECT_FALSE(w->login_service_act->isEnabled());
        EXPECT_EQ(w->login_service_act->text(), "The background service (no window): not installed");
        EXPECT_TRUE(w->login_service_act->toolTip().contains("drisk-server.service is not installed"));
        const QImage menu = shot(w->login_menu);
        // actionGeometry gives the item's rectangle within the menu, which cuts this one item out
        // of the picture of the whole menu.
        const QImage item = menu.copy(w->login_menu->actionGeometry(w->login_service_act));
        // The item's background is its corner; its text, the colour that
        // covers most of the rest (the full strokes, not their smoothed edges).
        const QColor background = item.pixelColor(1, 1);
        std::map<QRgb, int> counts;
        for (int y = 0; y < item.height(); ++y) {
            for (int x = 0; x < item.width(); ++x) {
                // Background pixels are left out, as they outnumber those of the text and would
                // win the count.
                if (item.pixelColor(x, y) != background) ++counts[item.pixel(x, y)];
            }
        }
        ASSERT_FALSE(counts.empty()) << "nothing drawn";
        // Compares the map's entries by their count and takes the colour of the largest. An empty
        // map would give the end iterator, which is why it is ruled out just before.
        const QColor text(std::ranges::max_element(counts, {}, &std::pair<const QRgb, int>::second)->first);
        EXPECT_GE(contrast(text, background), 3.0) << text.name().toStdString() << " on "
                                                   << background.name().toStdString();
        w->login_menu->hide();
    }
}

TEST(DesktopExec, QuotesWhatTheEntrySpecificationAsksFor) {
    EXPECT_EQ(window::desktop_exec_quoted("/usr/bin/drisk-server"), "\"/usr/bin/drisk-server\"");
    // Two layers of escaping meet here. Inside the quotes, a dollar sign, double quote, backtick
    // or backslash gets a backslash, and then each backslash is doubled for the file's string
    // format: $ comes out with two backslashes before it, and a single backslash becomes four. The
    // percent sign is doubled, as a single one would start a field code.
    EXPECT_EQ(window::desktop_exec_quoted("/opt/my apps/$x\"`\\100%"),
              "\"/opt/my apps/\\\\$x\\\\\"\\\\`\\\\\\\\100%%\"");
}

}  // namespace
}  // namespace drisk::test
