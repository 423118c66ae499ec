// The program's choice of front end, watched from outside: the notice's
// wording when the window module is missing or broken, and a display that
// does not answer. (No display at all: tests/app.)
#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace drisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string NOTICE_TAIL = "\nStarting in --headless mode instead.\n\n";

// A display number that no X server uses: no socket file, no lock file and
// no abstract socket.
std::string dead_display() {
    std::ifstream unix_sockets("/proc/net/unix");
    std::stringstream all;
    all << unix_sockets.rdbuf();
    for (int n = 90; n < 190; ++n) {
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
        if (fs::exists(name) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
        if (all.str().find("@" + name) != std::string::npos) continue;
        return ":" + std::to_string(n);
    }
    throw std::runtime_error("no unused display number");
}

class Program : public ::testing::Test {
protected:
    test::TempDir dir;

    std::vector<std::string> args() {
        return {DRISK_SERVER_PATH, "--dir", (dir / "backups").string(), "--port", std::to_string(test::free_port())};
    }

    std::vector<std::string> env(std::map<std::string, std::optional<std::string>> changes) {
        changes.emplace("XDG_CONFIG_HOME", (dir / "config").string());
        changes.emplace("HOME", (dir / "home").string());
        changes.emplace("QT_QPA_PLATFORM", std::nullopt);
        changes.emplace("XDG_SESSION_TYPE", std::nullopt);
        return test::environment_with(changes);
    }

    // Runs the console that the program fell back to, then stops it.
    static void expect_console_then_stop(test::ChildProcess& child) {
        ASSERT_TRUE(child.wait_for_output("Press Ctrl+C to stop.", 20s)) << child.out() << child.err();
        EXPECT_NE(child.out().find("Access code: "), std::string::npos);
        child.signal(SIGINT);
        EXPECT_EQ(child.wait(20s), 0);
    }
};

TEST_F(Program, MissingWindowModuleGivesTheNoticeThenTheConsole) {
    test::ChildProcess child(args(),
                             env({{"DRISK_WINDOW_MODULE", (dir / "nowhere" / "drisk-window.so").string()},
                                  {"DISPLAY", ":0"}}),
                             dir.path());
    expect_console_then_stop(child);
    const std::string out = child.out();
    const std::string first_line = out.substr(0, out.find('\n'));
    EXPECT_NE(first_line.find("Qt 6"), std::string::npos) << first_line;
    EXPECT_NE(first_line.find("not installed"), std::string::npos) << first_line;
    EXPECT_NE(first_line.find("sudo apt install libqt6widgets6 qt6-qpa-plugins"), std::string::npos) << first_line;
    EXPECT_NE(first_line.find("sudo dnf install qt6-qtbase-gui"), std::string::npos) << first_line;
    EXPECT_EQ(out.compare(first_line.size(), NOTICE_TAIL.size(), NOTICE_TAIL), 0) << out;
}

TEST_F(Program, ModuleThatCannotBeOpenedCountsAsMissing) {
    test::write_file(dir / "broken" / "drisk-window.so", "not a shared object");
    test::ChildProcess child(
        args(), env({{"DRISK_WINDOW_MODULE", (dir / "broken" / "drisk-window.so").string()}, {"DISPLAY", ":0"}}),
        dir.path());
    expect_console_then_stop(child);
    EXPECT_NE(child.out().find("not installed"), std::string::npos);
    EXPECT_NE(child.out().find(NOTICE_TAIL), std::string::npos);
}

TEST_F(Program, DisplayThatDoesNotAnswerEndsWithStatusOne) {
    test::ChildProcess child(args(), env({{"DISPLAY", dead_display()}, {"WAYLAND_DISPLAY", std::nullopt}}),
                             dir.path());
    EXPECT_EQ(child.wait(30s), 1) << child.out() << child.err();
    EXPECT_FALSE(child.err().empty()) << "the toolkit's own text belongs on standard error";
    EXPECT_EQ(child.out().find("Access code:"), std::string::npos) << "no fall-back to the console";
}

}  // namespace
}  // namespace drisk
