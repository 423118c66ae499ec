// The program's choice of front end, watched from outside: the notice's
// wording when the window module is missing or broken, and a display that
// does not answer. (No display at all, and modules that cannot serve for
// other reasons: tests/app.)
#include "child_process.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace drisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The compared text begins with the newline that closes the notice's first line, so the tests look
// for it at exactly the offset where that line ends. Both blank-line newlines at the end count
// too.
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
        // The kernel lists an abstract socket with a leading "@". This is a substring match, so 90
        // is also passed over when only X900 is in use; the loop then just tries the next number.
        if (all.str().find("@" + name) != std::string::npos) continue;
        return ":" + std::to_string(n);
    }
    throw std::runtime_error("no unused display number");
}

// Makes one loopback connection and closes it without sending anything, so the server under test
// sees a client that leaves at once.
bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The processes that `pid` started and that still run.
std::vector<pid_t> children_of(pid_t pid) {
    // The main thread's id equals the pid, so this lists what the main thread started, not what
    // other threads did. A file that cannot be read gives an empty list.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t child = 0; in >> child;) out.push_back(child);
    return out;
}

// True once the process has no entry in /proc, and also for a zombie, which has finished but has
// not been reaped yet.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the one to find. In "42 (a) b) Z 1" it is at index 8, and the state letter follows at 10.
    const auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

class Program : public ::testing::Test {
protected:
    test::TempDir dir;
    int port = test::free_port();

    // Reads `port` at the time of the call, so a test that changes the port must do so before
    // building the arguments.
    std::vector<std::string> args() {
        return {DRISK_SERVER_PATH, "--dir", (dir / "backups").string(), "--port", std::to_string(port)};
    }

    // emplace leaves an existing key alone, so a test's own entry wins over these defaults:
    // passing QT_QPA_PLATFORM as "offscreen" keeps that value.
    std::vector<std::string> env(std::map<std::string, std::optional<std::string>> changes) {
        changes.emplace("XDG_CONFIG_HOME", (dir / "config").string());
        changes.emplace("HOME", (dir / "home").string());
        changes.emplace("XDG_RUNTIME_DIR", (dir / "run").string());
        changes.emplace("QT_QPA_PLATFORM", std::nullopt);
        changes.emplace("XDG_SESSION_TYPE", std::nullopt);
        return test::environment_with(changes);
    }

    // Runs the console that the program fell back to, then stops it.
    static void expect_console_then_stop(test::ChildProcess& child) {
        // A failed ASSERT returns from this helper only; the calling test still goes on to its own
        // checks.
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
    // Without any newline this is the whole output, and the comparison with NOTICE_TAIL then fails
    // at its end instead of throwing.
    const std::string first_line = out.substr(0, out.find('\n'));
    EXPECT_NE(first_line.find("Qt 6"), std::string::npos) << first_line;
    EXPECT_NE(first_line.find("not installed"), std::string::npos) << first_line;
    EXPECT_NE(first_line.find("sudo apt install libqt6widgets6 qt6-qpa-plugins"), std::string::npos) << first_line;
    EXPECT_NE(first_line.find("sudo dnf install qt6-qtbase-gui"), std::string::npos) << first_line;
    EXPECT_EQ(out.compare(first_line.size(), NOTICE_TAIL.size(), NOTICE_TAIL), 0) << out;
}

TEST_F(Program, ModuleThatCannotBeOpenedIsSaidWithTheLoadersReason) {
    // The file exists and is longer than an ELF header, so the loader rejects its contents, not
    // its absence or its length.
    test::write_file(dir / "broken" / "drisk-window.so", std::string(200, 'x'));
    test::ChildProcess child(
        args(), env({{"DRISK_WINDOW_MODULE", (dir / "broken" / "drisk-window.so").string()}, {"DISPLAY", ":0"}}),
        dir.path());
    expect_console_then_stop(child);
    const std::string out = child.out();
    const std::string first_line = out.substr(0, out.find('\n'));
    // rfind with position 0 can match only at the start, so this is a "begins with" check.
    EXPECT_EQ(first_line.rfind("The window module " + (dir / "broken" / "drisk-window.so").string() + " cannot be loaded: ", 0),
              0U)
        << first_line;
    EXPECT_NE(first_line.find("invalid ELF header"), std::string::npos) << first_line;
    EXPECT_EQ(out.find("not installed"), std::string::npos) << out;
    EXPECT_EQ(out.compare(first_line.size(), NOTICE_TAIL.size(), NOTICE_TAIL), 0) << out;
}

TEST_F(Program, DisplayThatDoesNotAnswerEndsWithStatusOne) {
    const std::string display = dead_display();
    test::ChildProcess child(args(), env({{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}}), dir.path());
    EXPECT_EQ(child.wait(30s), 1) << child.out() << child.err();
    EXPECT_EQ(child.out().find("Access code:"), std::string::npos) << "no fall-back to the console";

    // The toolkit's own text, then one line naming the display and the way
    // to run without a window.
    const std::string err = child.err();
    ASSERT_FALSE(err.empty());
    ASSERT_EQ(err.back(), '\n') << err;
    // Starting at size - 2 skips the final newline. For "a\nbc\n", size 5, the search from index 3
    // finds 1, and the next line takes 2 characters from index 2: "bc".
    const auto last_start = err.rfind('\n', err.size() - 2);
    ASSERT_NE(last_start, std::string::npos) << "only one line; the toolkit's text is missing: " << err;
    const std::string last = err.substr(last_start + 1, err.size() - last_start - 2);
    EXPECT_NE(last.find("DISPLAY=" + display), std::string::npos) << last;
    EXPECT_NE(last.find("drisk-server --headless"), std::string::npos) << last;
    // The first mention in all of stderr must be the one in the last line, so the toolkit's text
    // before it has none.
    EXPECT_EQ(err.find("--headless"), last_start + 1 + last.find("--headless")) << "said once, last: " << err;
}

TEST_F(Program, StopSignalsReachTheWindowAndEndTheProgramTheSameWay) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        // A new port each round keeps a listener left from the previous round from passing for
        // this one.
        port = test::free_port();
        // The window opens on Qt's offscreen platform and starts the server.
        test::ChildProcess child(args(), env({{"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "offscreen"}}), dir.path());
        bool listening = false;
        // Tries for about 15 seconds, 300 times 50 ms, but gives up early once the program has
        // exited.
        for (int i = 0; i < 300 && !listening && !child.wait(0ms); ++i) {
            listening = accepts_connections(port);
            if (!listening) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(listening) << child.out() << child.err();
        // Taken before the signal, because the list disappears together with the parent process.
        const std::vector<pid_t> window = children_of(child.pid());
        ASSERT_EQ(window.size(), 1U) << "the window runs in one child process";

        child.signal(sig);
        // Each signal must show in the result, such as -15 for SIGTERM, unlike the console, which
        // ends with 0 after SIGINT.
        EXPECT_EQ(child.wait(20s), -sig) << child.out() << child.err();
        bool window_ended = false;
        // The window process may finish a little after its parent, so it gets about 10 more
        // seconds.
        for (int i = 0; i < 200 && !window_ended; ++i) {
            window_ended = ended(window[0]);
            if (!window_ended) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(window_ended) << "the window process outlived the program";
        EXPECT_EQ(child.err().find("--headless"), std::string::npos) << child.err();
    }
}

}  // namespace
}  // namespace drisk
