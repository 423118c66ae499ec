// drisk-server as a process: settings file, console lines, signals, exit statuses.
#include "core/folder/backup_folder_guard.h"
#include "control/control_client.h"
#include "core/verify/damage_report.h"
#include "core/health/health_report.h"
#include "core/records/phone_records.h"
#include "client/phone_client.h"
#include "program.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>
#include <sstream>

namespace drisk {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Program;

// getline drops the newline and adds no entry for a final one, so "a\n\n" becomes {"a", ""}: an
// empty last element means that the text ended in a blank line. Empty text gives an empty vector,
// which is why callers assert the size before they index into the result.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// googletest builds a new fixture for every test, so each one has its own home folder and port.
// The members are initialised in the order they are declared: home has to stay first, since the
// paths below are built from it. config and control_socket repeat the folders that env() hands to
// the child, so a change to one of them needs the same change in the other.
class ProgramTest : public ::testing::Test {
protected:
    test::TempDir home;
    fs::path config = home / "config" / "drisk-server" / "config.json";
    // Chosen once per test, so a server that is stopped and started again within the test comes
    // back on the same port.
    int port = test::free_port();

    // Builds the whole environment of the child; nothing from the test process leaks in, not even
    // a real DISPLAY or XDG_STATE_HOME. A test that depends on such a variable has to pass it in
    // `extra`.
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> e = {{"HOME", home.path().string()},
                                                {"XDG_CONFIG_HOME", (home / "config").string()},
                                                {"XDG_RUNTIME_DIR", (home / "run").string()},
                                                {"PATH", "/usr/bin:/bin"}};
        // merge moves over the keys that `extra` lacks, so the caller's values win. With
        // {"XDG_RUNTIME_DIR", ".../run2"} in `extra`, that value stays and HOME, XDG_CONFIG_HOME
        // and PATH are filled in from the defaults. Merging the other way round would ignore the
        // override.
        extra.merge(e);
        return extra;
    }
    // Returns as soon as the child is forked, without waiting for it to be ready. --headless is
    // not added here, so each test decides whether the program may try its window. The working
    // folder is the test's home, against which a relative path on the command line is resolved.
    std::unique_ptr<Program> start(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
        return std::make_unique<Program>(args, env(std::move(extra)), home.path());
    }
    // Waits for the last of the start-up lines, because callers read the settings file, connect a
    // phone or open the control socket straight afterwards. EXPECT_TRUE is used since the ASSERT
    // macros return without a value and cannot stand in a function that returns one; after a
    // failure the caller still receives the object.
    std::unique_ptr<Program> start_console() {
        auto p = start({"--headless", "--port", std::to_string(port)});
        EXPECT_TRUE(p->wait_for_output("Press Ctrl+C to stop.\n\n")) << p->out() << p->err();
        return p;
    }
    fs::path control_socket = home / "run" / "drisk-server" / "control";
    // Reads the file anew on each call, so a test sees what the server has saved meanwhile.
    // ordered_json keeps the keys in the order of the file, which the first test compares; a file
    // that is not valid JSON makes parse throw and fails the test.
    nlohmann::ordered_json settings() const { return nlohmann::ordered_json::parse(test::read_file(config)); }
};

// Runs the server twice on one home. The first run has to create the settings file, the code and
// the backup folder; the second has to read the same code back. Between them a phone logs in with
// the code taken from the file, which ties together the saved, the printed and the accepted code.
TEST_F(ProgramTest, FirstStartWritesTheSettingsAndPrintsTheConsoleLines) {
    auto p = start_console();
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries. The file holds the access
    // code, so no one but its owner may read it.
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
    const auto cfg = settings();
    // Collected in file order, so the comparison below fails on a key that is added, dropped or
    // moved. The test for an invalid settings file counts the same seven keys; a new default
    // setting changes both.
    std::vector<std::string> keys;
    for (const auto& [k, v] : cfg.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"backup_dir", "port", "code", "name", "theme", "theme_chosen",
                                              "autostart"}));
    EXPECT_EQ(cfg["port"], port);
    const std::string code = cfg["code"];

    const auto lines = lines_of(p->out());
    // Four printed lines and the blank one that ends the block. The exact count also shows that
    // nothing else is logged before a phone connects. It has to be checked before the phone below,
    // whose connection adds lines.
    ASSERT_EQ(lines.size(), 5U) << p->out();
    const std::string stamp = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "Listening on port " + std::to_string(port) +
                                                      "\\. Saving to " + (home / "DriskBackups").string())))
        << lines[0];
    EXPECT_EQ(lines[1], "Access code: " + code);
    // The machine's addresses differ from one to the next, so the pattern takes either the word
    // unknown or a list of dotted numbers separated by a comma and a blank. The port after them
    // must still be exact.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("Addresses:   (unknown|[0-9.]+(, [0-9.]+)*)   port " +
                                                      std::to_string(port))))
        << lines[2];
    EXPECT_EQ(lines[3], "Press Ctrl+C to stop.");
    EXPECT_EQ(lines[4], "");
    EXPECT_TRUE(fs::is_directory(home / "DriskBackups"));

    // The printed code is the one phones must use.
    client::PhoneClient phone("127.0.0.1", port, code, "Pixel");
    phone.end();
    EXPECT_TRUE(p->wait_for_output("Pixel: done."));

    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
    // wait_exit has already drained both pipes, so the pattern can ask for the stamped stop line
    // as the very end of the output. Calling signal alone and then looking at out() would miss it,
    // as nothing is read until a wait runs.
    EXPECT_TRUE(std::regex_search(p->out(), std::regex("\n" + stamp + "Server stopped\\.\n$"))) << p->out();
    EXPECT_EQ(p->err(), "");

    // A second start reads the same code back; SIGTERM ends it as cleanly.
    auto again = start_console();
    EXPECT_NE(again->out().find("Access code: " + code + "\n"), std::string::npos);
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait_exit(), 0);
    EXPECT_EQ(settings()["code"], code);
}

// Runs three command lines on a home that no server has used. The check that the settings folder
// does not exist comes last, so it covers all three, including the one where --version stands next
// to --new-code, an option that would otherwise have to save something.
TEST_F(ProgramTest, HelpAndVersionEndWithStatusZeroAndTouchNothing) {
    auto p = start({"--help"});
    EXPECT_EQ(p->wait_exit(), 0);
    for (const char* text : {"Drisk Server", "--headless", "run in the terminal without a window", "--dir",
                             "backup folder (saved for next time)", "--port", "port (saved for next time)",
                             "--new-code", "create a new access code", "--version", "show the version and exit"}) {
        EXPECT_NE(p->out().find(text), std::string::npos) << text;
    }

    // The version is the project's, whatever else the command line holds.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"--headless", "--version", "--new-code"}}) {
        auto v = start(args);
        EXPECT_EQ(v->wait_exit(), 0);
        EXPECT_EQ(v->out(), std::string("drisk-server ") + DRISK_PROJECT_VERSION + "\n");
        EXPECT_EQ(v->err(), "");
    }
    EXPECT_FALSE(fs::exists(config.parent_path()));
}

// Both command lines hold an error. The first pairs it with the valid --new-code, so a program
// that applied options one by one while parsing would already have saved a new code. Content and
// modification time are both compared, because rewriting the same bytes would show in the time
// alone.
TEST_F(ProgramTest, UsageErrorEndsWithStatusTwoBeforeTheSettingsAreTouched) {
    test::write_file(config, "{\"port\": 50001}");
    ASSERT_EQ(::chmod(config.c_str(), 0640), 0);
    const auto mtime = fs::last_write_time(config);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "abc", "--new-code"},
                                                 std::vector<std::string>{"--headless", "--bogus"}}) {
        auto p = start(args);
        EXPECT_EQ(p->wait_exit(), 2);
        // rfind with start position 0 can match at the very beginning and nowhere else, so a
        // result of 0 means "starts with". The tests below use this form often; find would also
        // accept the text further on.
        EXPECT_EQ(p->err().rfind("usage: ", 0), 0U) << p->err();
    }
    EXPECT_EQ(test::read_file(config), "{\"port\": 50001}");
    EXPECT_EQ(fs::last_write_time(config), mtime);
    // A file left under this name would show that a save had been begun and then given up.
    EXPECT_FALSE(fs::exists(config.string() + ".tmp"));
}

// The values are valid JSON of a type the setting cannot take. Status 1 sets this apart from a
// usage error, which ends with 2. The single line on standard error must name both the key in
// quotes and the file, so that the user can find what to correct.
TEST_F(ProgramTest, SettingOfTheWrongTypeEndsWithOneClearLine) {
    // Each pair holds the text put between the braces of the settings file and the key that the
    // message must name. The file is overwritten for each pair, so the rounds do not affect one
    // another.
    for (const auto& [member, key] : std::vector<std::pair<std::string, std::string>>{
             {"\"port\": \"abc\"", "port"}, {"\"backup_dir\": 5", "backup_dir"}}) {
        SCOPED_TRACE(member);
        test::write_file(config, "{" + member + "}");
        auto p = start({"--headless"});
        EXPECT_EQ(p->wait_exit(), 1);
        const auto lines = lines_of(p->err());
        ASSERT_EQ(lines.size(), 1U) << p->err();
        EXPECT_NE(lines[0].find("\"" + key + "\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(config.string()), std::string::npos) << lines[0];
        EXPECT_EQ(p->out().find("Listening"), std::string::npos);
    }
}

// The file holds the port as text with a leading blank, for example " 40123". The server has to
// listen on the number and still leave the text as it was written. No --port is passed here, since
// a port from the command line is saved and would replace the very value under test.
TEST_F(ProgramTest, PortGivenAsNumericTextIsUsedAndKeptAsText) {
    test::write_file(config, "{\"port\": \" " + std::to_string(port) + "\"}");
    auto p = start({"--headless"});
    ASSERT_TRUE(p->wait_for_output("Listening on port " + std::to_string(port) + ".")) << p->err();
    EXPECT_EQ(settings()["port"], " " + std::to_string(port));
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(ProgramTest, InvalidSettingsFileIsReportedKeptAsideAndReplacedWithDefaults) {
    test::write_file(config, "{not json");
    auto p = start_console();
    EXPECT_EQ(p->err().rfind("Could not read " + config.string() + " (", 0), 0U) << p->err();
    const auto err = lines_of(p->err());
    ASSERT_EQ(err.size(), 2U) << p->err();
    EXPECT_EQ(err[1], "The old file is kept as " + config.string() + ".broken.");
    EXPECT_EQ(test::read_file(config.string() + ".broken"), "{not json");
    EXPECT_EQ(settings().size(), 7U);
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(ProgramTest, AStartThatFailsNamesTheCauseAndTheWayOnWithStatusOne) {
    // The test itself listens on the port, so the server's own attempt to bind it fails. The
    // zeroed address means all interfaces. The socket stays open until both cases have run.
    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    // A plain file in place of a parent folder makes creating anything below it fail with "Not a
    // directory". Unlike a folder without write permission, this also stops root.
    const fs::path afile = home / "afile";
    test::write_file(afile, "x");
    const std::string below = (afile / "backups").string();
    // Options are saved even when the start then fails, which is what the second sentence of each
    // message says. The second case therefore passes another free port: without it, the busy port
    // saved by the first case would be used again and hide the folder error.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--headless", "--port", std::to_string(port)},
         "Port " + std::to_string(port) +
             " is in use by another program. End that program, or choose a free port from 1024 to 65535.\nThe port "
             "given with --port was saved in " + config.string() +
             "; to use another, run: drisk-server --headless --port PORT\n"},
        {{"--headless", "--port", std::to_string(test::free_port()), "--dir", below},
         "The backup folder " + below +
             " cannot be used: Not a directory.\nThe backup folder given with --dir was saved in " + config.string() +
             "; to use another, run: drisk-server --headless --dir FOLDER\n"},
    };
    for (const auto& c : cases) {
        auto p = start(c.args);
        EXPECT_EQ(p->wait_exit(), 1);
        EXPECT_EQ(p->err(), c.err);
        // Both starts have to fail before the console block, since printing a code would suggest
        // that phones can connect.
        EXPECT_EQ(p->out().find("Access code"), std::string::npos);
    }
    ::close(busy);
}

// Neither round passes --headless, so the program first tries the window module named in the
// environment. DISPLAY is set to keep a missing display from being the reason for the fallback.
// The console block has to follow the notice, which shows that the server runs all the same.
TEST_F(ProgramTest, WithoutTheWindowToolkitTheConsoleStartsAfterANotice) {
    // No module at all, and a module whose Qt library is not installed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {(home / "missing.so").string(), "the window module was not found"},
        {MODULE_NEEDING_ABSENT_QT, "libQt6DriskTestAbsent.so: cannot open shared object file"},
    };
    for (const auto& [module, reason] : cases) {
        SCOPED_TRACE(module);
        auto p = start({"--port", std::to_string(port)}, {{"DRISK_WINDOW_MODULE", module}, {"DISPLAY", ":0"}});
        ASSERT_TRUE(p->wait_for_output("Press Ctrl+C to stop.\n\n")) << p->out() << p->err();
        const auto lines = lines_of(p->out());
        ASSERT_GE(lines.size(), 4U);
        // The expected start leaves the bracket open, so the program may add more after the
        // reason. What follows is checked loosely, by the names of the two package tools.
        EXPECT_EQ(lines[0].rfind("Qt 6 (the window toolkit) is not installed (" + reason, 0), 0U) << lines[0];
        EXPECT_NE(lines[0].find("apt"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("dnf"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], "Starting in --headless mode instead.");
        EXPECT_EQ(lines[2], "");
        EXPECT_NE(lines[3].find("Listening on port"), std::string::npos);
        p->signal(SIGINT);
        EXPECT_EQ(p->wait_exit(), 0);
    }
}

// The counterpart of the test above: the module file exists but is unusable, either because it is
// no shared object or because it lacks the entry point. The notice must then give that reason and
// must not tell the user to install Qt.
TEST_F(ProgramTest, WindowModuleThatCannotBeLoadedIsSaidWithTheLoadersReason) {
    std::string text;
    // Twenty lines of 20 characters make 400 bytes. The loader reports a file smaller than an ELF
    // header as too short; this one is long enough to be read and turned down as "invalid ELF
    // header", the text expected below.
    for (int i = 0; i < 20; ++i) text += "not a shared object\n";  // longer than an ELF header
    test::write_file(home / "broken.so", text);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {(home / "broken.so").string(), "invalid ELF header"},
        {MODULE_WITHOUT_ENTRY, "it has no entry point drisk_window_run"},
    };
    for (const auto& [module, reason] : cases) {
        SCOPED_TRACE(module);
        auto p = start({"--port", std::to_string(port)}, {{"DRISK_WINDOW_MODULE", module}, {"DISPLAY", ":0"}});
        ASSERT_TRUE(p->wait_for_output("Press Ctrl+C to stop.\n\n")) << p->out() << p->err();
        const auto lines = lines_of(p->out());
        ASSERT_GE(lines.size(), 4U);
        EXPECT_EQ(lines[0].rfind("The window module " + module + " cannot be loaded: ", 0), 0U) << lines[0];
        EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];
        // The program's sentence has the path followed by " cannot be loaded", so the path
        // directly followed by a colon could come only from the loader's own message, which tends
        // to begin with the file name.
        EXPECT_EQ(lines[0].find(module + ": "), std::string::npos) << "the module named twice: " << lines[0];
        EXPECT_EQ(lines[0].find("not installed"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], "Starting in --headless mode instead.");
        EXPECT_EQ(lines[2], "");
        EXPECT_NE(lines[3].find("Listening on port"), std::string::npos);
        p->signal(SIGINT);
        EXPECT_EQ(p->wait_exit(), 0);
    }
}

TEST_F(ProgramTest, SavedValueTheServerCannotUseIsSaidWithHowToChangeIt) {
    test::write_file(home / "a-file", "");
    // One start and what it must print. An empty `problem` means that the wording of the first
    // line is left open and just the folder's path is looked for in it.
    struct Case {
        std::vector<std::string> args;
        std::string problem;     // the first line of standard error
        std::string saved_line;  // the start of the second
        std::string option;
    };
    const std::string cfg = config.string();
    // The order matters, because all cases share one settings file. The first saves 70000, and the
    // second, without options, finds it there: the same problem line, but "is set in" instead of
    // "given with --port was saved in". The fourth replaces the bad port with a free one and saves
    // a bad folder, which the fifth then meets. Moving or removing a case changes what the next
    // one reads.
    const std::vector<Case> cases = {
        {{"--port", "70000"}, "Port 70000 cannot be used: ports go from 1 to 65535.",
         "The port given with --port was saved in " + cfg, "--port PORT"},
        {{}, "Port 70000 cannot be used: ports go from 1 to 65535.", "The port is set in " + cfg, "--port PORT"},
        {{"--port", "-1"}, "Port -1 cannot be used: ports go from 1 to 65535.",
         "The port given with --port was saved in " + cfg, "--port PORT"},
        {{"--port", std::to_string(port), "--dir", (home / "a-file").string()},
         "The backup folder " + (home / "a-file").string() + " is not a folder.",
         "The backup folder given with --dir was saved in " + cfg, "--dir FOLDER"},
        {{}, "The backup folder " + (home / "a-file").string() + " is not a folder.",
         "The backup folder is set in " + cfg, "--dir FOLDER"},
        // A folder that cannot be made: the server's own reason, then the same advice.
        {{"--dir", (home / "a-file" / "below").string()}, "",
         "The backup folder given with --dir was saved in " + cfg, "--dir FOLDER"},
    };
    for (const auto& c : cases) {
        // --headless keeps the window out of it; the options of the case follow. The joined list
        // also labels any failure, as several cases expect nearly the same text.
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        auto p = start(args);
        EXPECT_EQ(p->wait_exit(), 1);
        const auto lines = lines_of(p->err());
        ASSERT_EQ(lines.size(), 2U) << p->err();
        if (c.problem.empty()) {
            EXPECT_NE(lines[0].find((home / "a-file" / "below").string()), std::string::npos) << lines[0];
        } else {
            EXPECT_EQ(lines[0], c.problem);
        }
        // The advice has to name the option that belongs to the faulty value: --port PORT for a
        // port, --dir FOLDER for a folder. The comparison stops there, so text after it would not
        // fail the test.
        EXPECT_EQ(lines[1].rfind(c.saved_line + "; to use another, run: drisk-server --headless " + c.option, 0), 0U)
            << lines[1];
        EXPECT_EQ(p->out().find("Listening"), std::string::npos);
    }
    // The last case was refused, yet its folder is what the file holds: the choice is saved before
    // it is tried, as the second line on standard error tells the user.
    EXPECT_EQ(settings()["backup_dir"], (home / "a-file" / "below").string());
}

#ifdef DRISK_WINDOW_MODULE_PATH
// An empty DISPLAY has to count as no display at all. The module here is the real one, so the
// notice comes from the missing display and not from a failed load. It must be the first thing
// printed, with the usual console block after it.
TEST_F(ProgramTest, WithoutADisplayTheConsoleStartsAfterANotice) {
    auto p = start({"--port", std::to_string(port)},
                   {{"DRISK_WINDOW_MODULE", DRISK_WINDOW_MODULE_PATH}, {"DISPLAY", ""}});
    ASSERT_TRUE(p->wait_for_output("Press Ctrl+C to stop.\n\n")) << p->out() << p->err();
    EXPECT_EQ(p->out().rfind("No display found; starting in --headless mode.\n\n", 0), 0U) << p->out();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
}

// On a FAT stick a file being received has a name (FAT makes no unnamed
// files; the stick is larger than the space the server keeps free). When the window ends, the window's stores are the program's
// stores, so that name goes with it. Mounting needs root, mkfs.vfat, and a
// loop device or fusefat.
TEST_F(ProgramTest, AWindowThatEndsTakesTheNamedFilesOfUnfinishedUploadsWithIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FAT image needs root";
    const fs::path image = home / "fat.img";
    const fs::path stick = home / "stick";
    fs::create_directories(stick);
    const std::string quiet = " >/dev/null 2>&1";
    // truncate makes a 96 MiB sparse file, so the image takes little space on the disk until it is
    // written to. The quotes keep a path with blanks in one piece. If either command fails, the
    // test is skipped and not failed.
    if (std::system(("truncate -s 96M '" + image.string() + "'" + quiet).c_str()) != 0 ||
        std::system(("mkfs.vfat '" + image.string() + "'" + quiet).c_str()) != 0) {
        GTEST_SKIP() << "mkfs.vfat is not installed";
    }
    // With && the second command runs when the first has failed, so the test is skipped just when
    // both ways of mounting fail.
    if (std::system(("mount -o loop '" + image.string() + "' '" + stick.string() + "'" + quiet).c_str()) != 0 &&
        std::system(("fusefat -o rw+ '" + image.string() + "' '" + stick.string() + "'" + quiet).c_str()) != 0) {
        GTEST_SKIP() << "this machine can mount a FAT image neither with a loop device nor with fusefat";
    }
    // Declared before the program and the objects that use it, so it is destroyed after them: a
    // process with files open on the stick would make umount fail as busy. The home folder belongs
    // to the fixture and outlives this object, so it is cleared after the stick is gone.
    struct Unmount {
        fs::path at;
        ~Unmount() { EXPECT_EQ(std::system(("umount '" + at.string() + "' >/dev/null 2>&1").c_str()), 0); }
    } unmount{stick};
    const fs::path backups = stick / "backups";
    // Lists the .part files below the backup folder. The server creates and removes files while
    // this runs, so the error_code forms are used: a folder that does not exist yet, or that
    // vanishes during the walk, ends the loop and does not throw.
    auto part_files = [&] {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(backups, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->path().filename().string().ends_with(".part")) found.push_back(it->path().string());
        }
        return found;
    };

    // The window opens on Qt's offscreen platform and starts its server.
    auto p = start({"--port", std::to_string(port), "--dir", backups.string()},
                   {{"DRISK_WINDOW_MODULE", DRISK_WINDOW_MODULE_PATH},
                    {"DISPLAY", ":0"},
                    {"QT_QPA_PLATFORM", "offscreen"}});
    // Whatever fails below, the window must not outlive the test on the stick:
    // the program hands a stop signal on to it.
    bool ended = false;
    // Runs before the destructor of Program, whose SIGKILL would give the program no chance to
    // pass a stop on. It sends SIGTERM and waits up to 20 seconds for the orderly end. `ended` is
    // held by reference, so setting the variable once the program has been waited for turns this
    // off.
    struct EndWindow {
        test::Program& p;
        bool& ended;
        ~EndWindow() {
            if (ended) return;
            p.signal(SIGTERM);
            p.wait_exit(20s);
        }
    } end_window{*p, ended};
    std::unique_ptr<ControlClient> c;
    // Up to 300 rounds of 50 ms, about 15 seconds. Two things are awaited in turn: first the
    // control socket, where connect is retried until it gives a client, then a state that says the
    // server is running. The window may open its socket before its server listens.
    for (int i = 0; i < 300 && !(c && c->state().running); ++i) {
        if (!c) c = ControlClient::connect(control_socket);
        if (!(c && c->state().running)) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(c && c->state().running) << p->out() << p->err();
    {
        client::PhoneClient phone("127.0.0.1", port, c->code(), "Pixel");
        // Announces 1 MiB, of which a single 64 KiB chunk is sent below, so the upload is still
        // open when the window ends. announce returns a value when the server turns the file down,
        // hence the check for none.
        const auto refused = phone.announce("Videos/long.mp4", 1 << 20, 1714571110000);
        ASSERT_FALSE(refused.has_value()) << refused->reason;
        phone.send_chunk(std::string(65536, 'v'));
        // The chunk is written by another process, so the file appears some time after the send.
        // The loop gives it ten seconds; the assertion then also makes sure that the later check
        // for no .part files has something to prove.
        for (int i = 0; i < 200 && part_files().empty(); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(part_files().size(), 1U) << "no named file for the upload: " << p->out() << p->err();
        // The window closes with the phone still sending.
        c->stop();
        EXPECT_EQ(p->wait_exit(20s), 0) << p->out() << p->err();
        // Set once wait_exit has been called, so the guard above does not signal or wait a second
        // time.
        ended = true;
    }
    EXPECT_EQ(part_files(), std::vector<std::string>{});
    const fs::path records = backups / ".drisk-temporary-files";
    // exists is asked first because is_empty throws for a path that is not there. Either outcome
    // will do: no such folder, or one with no entries left.
    EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records));
}
#endif

// Leaves two connections open that will send nothing more and then asks the server to stop. Each
// sits at a different point: one has not answered the server's first message, the other has logged
// in and is idle. A server that waited for either to finish its receive would miss the five-second
// limit.
TEST_F(ProgramTest, ConnectionsWaitingForThePhoneDoNotHoldUpTheEnd) {
    auto p = start_console();
    const std::string code = settings()["code"];
    // One connection waits for the phone hello, one for a command.
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    char hello[40];
    // Once these 40 bytes are here, the server has accepted the connection and spoken first, so it
    // is now waiting for the reply. MSG_WAITALL keeps recv from returning with part of them.
    // Without this read the signal could arrive before the connection was taken up.
    ASSERT_EQ(::recv(waiting, hello, sizeof hello, MSG_WAITALL), 40);
    client::PhoneClient idle("127.0.0.1", port, code, "Pixel");
    // The same idea for the second connection: the log line shows that the login is complete and
    // that the server is past the hello.
    ASSERT_TRUE(p->wait_for_output("Pixel connected from 127.0.0.1."));

    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(5s), 0);  // a hang guard, far below the 300 s receive
    EXPECT_NE(p->out().find("Server stopped."), std::string::npos);
    ::close(waiting);
}

TEST_F(ProgramTest, EveryStopSignalTakesTheUnfinishedUploadWithIt) {
    const fs::path backups = home / "backups";
    // Counts unfinished files that have a name. With the error_code forms, a folder that is
    // missing or changes during the walk yields a count and not an exception.
    auto temp_files = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(backups, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->path().filename().string().ends_with(".part")) ++n;
        }
        return n;
    };
    // Where the file system can, the file being received has no name: the
    // server holds it open in the folder, and it goes with the process.
    auto files_being_received = [&](pid_t pid) {
        // Looks at the open files of the server through /proc. The link of a file without a name
        // ends in " (deleted)", and the prefix limits the search to the backup folder.
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             it != fs::directory_iterator(); it.increment(ec)) {
            // A descriptor can be closed between the listing and this read; the link is then empty
            // and matches neither condition.
            const std::string target = fs::read_symlink(it->path(), ec).string();
            if (target.starts_with(backups.string() + "/") && target.ends_with(" (deleted)")) ++n;
        }
        // An upload shows up in one of the two counts: without a name it has no .part entry, and
        // with a name its link does not end in " (deleted)". The sum is therefore 1 for one upload
        // on either kind of file system.
        return n + temp_files();
    };
    // The rounds share folder and port, so the second and third also show that the server starts
    // again over what the signal before left behind.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        auto p = start({"--headless", "--port", std::to_string(port), "--dir", backups.string()});
        ASSERT_TRUE(p->wait_for_output("Press Ctrl+C to stop.\n\n")) << p->out() << p->err();
        client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), "Pixel");
        ASSERT_FALSE(phone.announce("Videos/long.mp4", 0, 1).has_value());
        phone.send_chunk(std::string(65536, 'v'));
        // Waits up to five seconds for the server to have taken in the first chunk. Signalling
        // earlier could end it before the file existed, and the checks below would then pass
        // without proving anything.
        for (int i = 0; i < 100 && files_being_received(p->pid()) == 0; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(files_being_received(p->pid()), 1u);
        p->signal(sig);
        EXPECT_EQ(p->wait_exit(5s), 0);
        // The process is gone, and its /proc entries with it, so named files are what is left to
        // look for. The final path is checked too, because an upload cut short must not appear
        // under its real name.
        EXPECT_EQ(temp_files(), 0u);
        EXPECT_FALSE(fs::exists(backups / "Pixel" / "Videos" / "long.mp4"));
        const fs::path records = backups / ".drisk-temporary-files";
        EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records));
    }
}

TEST_F(ProgramTest, APhonesFilesNamedLikeTheServersOwnStayThroughRestartsAndAreCounted) {
    const fs::path backups = home / "backups";
    // Two paths look like the server's files in progress, one like the marker of a backup folder
    // and one like its record of temporary files. They lie inside the phone's own folder, where a
    // clean-up that went by name alone would delete them or leave them out of the count.
    const std::vector<std::string> paths = {"Photos/.drisk-0123456789ab.part", "Photos/a/b/.drisk-fedcba987654.part",
                                            "Photos/a/b/c/d/e/.drisk-backup-folder", "Photos/.drisk-temporary-files"};
    auto content = [](const std::string& path) { return "the phone's " + path; };
    // One complete life of the server around one phone session. The phone's block closes before
    // the signal, so the connection is finished and not cut. An ASSERT in here leaves this lambda
    // only; the test goes on after it.
    auto run = [&](const std::function<void(client::PhoneClient&)>& with_phone) {
        auto p = start({"--headless", "--port", std::to_string(port), "--dir", backups.string()});
        ASSERT_TRUE(p->wait_for_output("Press Ctrl+C to stop.\n\n")) << p->out() << p->err();
        {
            client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), "Pixel");
            with_phone(phone);
            phone.end();
        }
        p->signal(SIGINT);
        EXPECT_EQ(p->wait_exit(5s), 0);
    };
    run([&](client::PhoneClient& phone) {
        for (const auto& path : paths) {
            EXPECT_EQ(phone.put_bytes(path, content(path), 1714571110000).status, client::PutStatus::stored_new) << path;
        }
    });
    // Two restarts, because clean-up happens when the server starts or stops. In each, the phone
    // offers the same sizes and times as in the upload, and the answer "no" for a file means that
    // the server still has it.
    for (int restart = 0; restart < 2; ++restart) {
        run([&](client::PhoneClient& phone) {
            std::vector<client::CheckEntry> entries;
            for (const auto& path : paths) {
                entries.push_back({path, static_cast<std::int64_t>(content(path).size()), 1714571110000});
            }
            for (const auto need : phone.check(entries)) EXPECT_EQ(need, client::Need::no);
        });
    }
    // Compares the bytes on disk directly, so a wrong answer to the phone's check could not hide a
    // lost or altered file.
    for (const auto& path : paths) EXPECT_EQ(test::read_file(backups / "Pixel" / path), content(path)) << path;
    auto status = start({"--status", "--json", "--dir", backups.string()});
    ASSERT_EQ(status->wait_exit(10s), 0);
    const auto json = nlohmann::json::parse(status->out());
    // The count must be 4, the number of uploads: none of them may be taken for one of the
    // server's own files.
    EXPECT_EQ(json["phones"][0]["files"], paths.size());
}

// Walks one folder through four starts: created, used again, emptied like a bare mount point, and
// chosen again with --dir. The first, second and fourth must run; the third must be refused
// without putting anything into the folder.
TEST_F(ProgramTest, ABackupFolderThatLostItsMarkerIsNotFilledUntilChosenAgain) {
    const fs::path backups = home / "DriskBackups";
    auto run_once = [&](std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--headless", "--port", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = start(args);
        // A start that is refused closes its output, so the wait returns false early and no signal
        // is sent; wait_exit then collects the status of its own ending. A start that succeeds is
        // stopped at once, so both kinds come back from this lambda in the same form.
        if (p->wait_for_output("Press Ctrl+C to stop.\n\n", 10s)) p->signal(SIGINT);
        // Has to come before err() is copied below, because waiting is what reads the rest of
        // standard error.
        const auto status = p->wait_exit();
        return std::make_pair(status, p->err());
    };
    // First start: a private folder with its marker, remembered outside the settings.
    EXPECT_EQ(run_once().first, 0);
    struct stat st {};
    ASSERT_EQ(::stat(backups.c_str(), &st), 0);
    // A folder that the server makes itself is closed to group and others. The last part of the
    // test shows that this is not forced on a folder that already exists.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(backups / ".drisk-backup-folder"));
    // The environment sets no XDG_STATE_HOME, so the state goes to .local/state below the home
    // folder. The record lies outside the backup folder on purpose: it is still there when the
    // disk is not, which is how the loss can be noticed.
    EXPECT_NE(test::read_file(home / ".local" / "state" / "drisk-server" / "backup-folders.json").find(backups.string()),
              std::string::npos);
    EXPECT_EQ(run_once().first, 0);

    // The disk not mounted: its empty mount point is refused, and nothing is written there.
    for (const auto& entry : fs::directory_iterator(backups)) fs::remove_all(entry.path());
    // The folder still exists but has lost its contents and the marker with them. Without the
    // remembered path it would look like a new, empty folder, and the backups would go to the disk
    // underneath the mount point.
    auto [status, err] = run_once();
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("may not be mounted"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(backups));

    // Chosen again: the user's word; a mode the user set is left alone.
    ::chmod(backups.c_str(), 0750);
    // The same empty folder as in the refused start; the one difference is that --dir names it.
    // That is enough for the server to accept it and write the marker again.
    EXPECT_EQ(run_once({"--dir", backups.string()}).first, 0);
    EXPECT_TRUE(fs::exists(backups / ".drisk-backup-folder"));
    ASSERT_EQ(::stat(backups.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// Plays the case of the test before with a real mount: set up on a tmpfs, started again after the
// unmount, then pointed at a read-only mount. It needs root, and is skipped where a tmpfs cannot
// be mounted.
TEST_F(ProgramTest, UnmountedDiskAndReadOnlyFolderAreSaidAtStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const fs::path disk = home / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path backups = disk / "Backups";
    {
        // This start saves the folder in the settings and lets the server remember it. The next
        // one passes no --dir, so it has to find both by itself.
        auto p = start({"--headless", "--port", std::to_string(port), "--dir", backups.string()});
        ASSERT_TRUE(p->wait_for_output("Press Ctrl+C to stop.\n\n")) << p->err();
        p->signal(SIGINT);
        EXPECT_EQ(p->wait_exit(), 0);
    }
    // Takes the tmpfs and everything on it away; the bare folder that served as the mount point
    // remains. The program has ended by now, as an open file there would make the unmount fail.
    ASSERT_EQ(::umount(disk.c_str()), 0);
    {
        auto p = start({"--headless", "--port", std::to_string(port)});
        EXPECT_EQ(p->wait_exit(), 1);
        EXPECT_NE(p->err().find("may not be mounted"), std::string::npos) << p->err();
        // With the tmpfs gone this path would lie on the disk below, so its mere existence would
        // show that the server had created the folder in the wrong place.
        EXPECT_FALSE(fs::exists(backups)) << "the server wrote onto the disk below the mount point";
    }
    // A folder that cannot be written to is said at once, naming it.
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", MS_RDONLY, "size=8m"), 0);
    {
        // The mount is read-only because permission bits would not stop root, and the test runs as
        // root. The folder exists, so the failure comes from writing and not from creating it.
        auto p = start({"--headless", "--port", std::to_string(port), "--dir", disk.string()});
        EXPECT_EQ(p->wait_exit(), 1);
        EXPECT_EQ(p->err(), "Cannot write to the backup folder " + disk.string() +
                                ": Read-only file system.\nThe backup folder given with --dir was saved in " +
                                config.string() + "; to use another, run: drisk-server --headless --dir FOLDER\n");
    }
    ::umount(disk.c_str());
}

// XDG_STATE_HOME names a plain file, so no folder can be made there. The server must still start
// and store a file; the cost is a warning at the start and no records. The file itself must come
// through with its one byte unchanged.
TEST_F(ProgramTest, AStateFolderThatCannotBeUsedCostsTheRecordsNotTheService) {
    const fs::path not_a_folder = home / "state-file";
    test::write_file(not_a_folder, "x");
    auto p = start({"--headless", "--port", std::to_string(port)}, {{"XDG_STATE_HOME", not_a_folder.string()}});
    ASSERT_TRUE(p->wait_for_output("Press Ctrl+C to stop.\n\n")) << p->out() << p->err();
    {
        client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), "Pixel 8");
        EXPECT_EQ(phone.put_bytes("Photos/a.jpg", "abc", 1).status, client::PutStatus::stored_new);
        phone.end();
    }
    ASSERT_TRUE(p->wait_for_output("Pixel 8: done.")) << p->out();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0) << p->err();
    const std::string warning = "The state folder cannot be used (";
    const auto first = p->out().find(warning);
    EXPECT_NE(first, std::string::npos) << p->out();
    // Searches again from just behind the first match, so a second warning anywhere in the output
    // fails the test. The backup above gives the server an occasion to repeat it.
    EXPECT_EQ(p->out().find(warning, first + 1), std::string::npos) << "said more than once:\n" << p->out();
    EXPECT_NE(p->out().find("backups are not recorded, and a backup disk that is not mounted will not be noticed."),
              std::string::npos);
    EXPECT_EQ(p->out().find("could not record"), std::string::npos) << p->out();
    EXPECT_EQ(test::read_file(not_a_folder), "x");
}

// Every path below `root` with its bytes (folders as ""): what a command that
// only reads must leave exactly as it found it.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Anything that is not a regular file, folders among them, gets an empty string. A folder
        // that is created or removed still changes the set of keys and so the comparison. Times
        // and modes are not part of the picture.
        out[e.path().string()] = e.is_regular_file() ? test::read_file(e.path()) : std::string();
    }
    return out;
}

// Runs each command on a home that is still empty. The folder is checked after every one, so the
// first command to write anything is named in the failure, and a later one never finds files left
// by an earlier one.
TEST_F(ProgramTest, OneOffCommandsOnAFirstRunSayThereIsNothingYetAndWriteNothing) {
    const std::vector<std::vector<std::string>> commands = {
        {"--status"}, {"--status", "--json"}, {"--prune-versions", "30"}, {"--prune-versions", "30", "--dry-run"}};
    for (const auto& args : commands) {
        auto p = start(args);
        EXPECT_EQ(p->wait_exit(), 0) << args[0] << p->err();
        EXPECT_EQ(p->err(), "") << args[0];
        EXPECT_TRUE(fs::is_empty(home.path())) << args[0] << ": something was written";
        // The size is tested first, since the plain --status has no second argument. The two prune
        // forms fall through to the last branch and share its wording.
        if (args.size() == 2 && args[1] == "--json") {
            const auto doc = nlohmann::json::parse(p->out());
            EXPECT_EQ(doc["phones"], nlohmann::json::array());
            EXPECT_EQ(doc["folder"], "not_created_yet");
        } else if (args[0] == "--status") {
            EXPECT_NE(p->out().find("Nothing is backed up yet: the backup folder " + (home / "DriskBackups").string() +
                                    " does not exist."),
                      std::string::npos)
                << p->out();
        } else {
            EXPECT_NE(p->out().find("Nothing to prune"), std::string::npos) << p->out();
        }
    }
}

// Spoils one other setting at a time while backup_dir stays valid. Both commands must succeed,
// since they need the folder and nothing else from the file. A server start is stricter: a port of
// "abc" ends it with status 1, as an earlier test shows.
TEST_F(ProgramTest, OneOffCommandsReadOnlyTheBackupFolderOfTheSettings) {
    const fs::path backups = home / "Backups";
    for (const std::string bad : {R"("port": "abc")", R"("code": 5)", R"("name": null)"}) {
        test::write_file(config, "{\"backup_dir\": \"" + backups.string() + "\", " + bad + "}");
        auto status = start({"--status"});
        EXPECT_EQ(status->wait_exit(), 0) << bad << status->err();
        EXPECT_NE(status->out().find("the backup folder " + backups.string() + " does not exist"), std::string::npos)
            << bad << status->out();
        auto prune = start({"--prune-versions", "30"});
        EXPECT_EQ(prune->wait_exit(), 0) << bad << prune->err();
        EXPECT_EQ(prune->out(), "Nothing to prune: the backup folder " + backups.string() + " does not exist yet.\n")
            << bad;
    }
}

// The text breaks off in the middle of the code, as after an interrupted write. A server start
// would move such a file aside and write defaults; these two commands may read it, say so and
// leave it. --status goes on with the default folder, while pruning refuses, since it deletes.
TEST_F(ProgramTest, OneOffCommandsLeaveADamagedSettingsFileAsItIs) {
    const std::string cut_short = "{\n  \"backup_dir\": \"" + (home / "Backups").string() + "\",\n  \"port\": 48620,\n  \"code\": \"AB";
    test::write_file(config, cut_short);
    const auto before = snapshot(home.path());
    auto status = start({"--status"});
    EXPECT_EQ(status->wait_exit(), 0);
    EXPECT_EQ(status->err().rfind("Could not read " + config.string() + " (", 0), 0U) << status->err();
    EXPECT_NE(status->err().find("it is left as it is. Showing the default backup folder."), std::string::npos)
        << status->err();
    // Pruning a folder that is only a guess could take the wrong one's copies.
    auto prune = start({"--prune-versions", "30"});
    EXPECT_EQ(prune->wait_exit(), 1);
    EXPECT_NE(prune->err().find("Name the backup folder with --dir to prune it."), std::string::npos) << prune->err();
    // Covers both commands at once and the whole home: neither a .broken copy nor a new settings
    // file, state file or backup folder may have appeared.
    EXPECT_EQ(snapshot(home.path()), before);
    EXPECT_EQ(test::read_file(config), cut_short);
}

// The first block makes a genuine backup of one file of 3 bytes, so that folder, marker and
// recorded figures exist. The folder is then damaged in two steps, and in each --status must fall
// back on the record while pruning refuses to run.
TEST_F(ProgramTest, OneOffCommandsSayWhenTheBackupDiskIsGoneAndShowTheLastRecordedFigures) {
    const fs::path backups = home / "DriskBackups";
    {
        auto p = start_console();
        client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), "Pixel 8");
        EXPECT_EQ(phone.put_bytes("Photos/a.jpg", "abc", 1).status, client::PutStatus::stored_new);
        phone.end();
        ASSERT_TRUE(p->wait_for_output("Pixel 8: done."));
        p->signal(SIGINT);
        EXPECT_EQ(p->wait_exit(), 0);
    }
    // The disk unmounted: the empty mount point, or nothing at all.
    const fs::path elsewhere = home / "moved";
    fs::remove(backups / ".drisk-backup-folder");
    // The rounds build on each other. In the first, the folder is there without its marker; in the
    // second it is renamed away altogether. The loop text is both the wording to expect and the
    // switch for the rename, so changing the wording of the second entry needs the same change in
    // the comparisons.
    for (const std::string gone : {"has lost its marker file .drisk-backup-folder", "is missing"}) {
        if (gone == "is missing") fs::rename(backups, elsewhere);
        // Taken after the folder has been altered and before the commands run, so it holds the
        // commands to writing nothing and is not upset by the test's own changes.
        const auto before = snapshot(home.path());
        auto status = start({"--status"});
        EXPECT_EQ(status->wait_exit(), STATUS_DISK_ATTENTION);
        const std::string& out = status->out();
        EXPECT_NE(out.find("The backup folder " + backups.string() + " " + gone +
                           ": the disk that holds it may not be mounted. The figures below are the last ones recorded."),
                  std::string::npos)
            << out;
        // These figures come from the upload at the top: one new file, "abc", 3 bytes. They must
        // be shown although the folder can no longer be counted.
        EXPECT_NE(out.find("done    1 new, 0 changed, 0 identical, 0 failed, 3 B received (0 files checked)"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("free"), std::string::npos) << out;  // the free space of some other disk
        EXPECT_EQ(out.find("0 files, 0 B"), std::string::npos) << out;

        auto json = start({"--status", "--json"});
        EXPECT_EQ(json->wait_exit(), STATUS_DISK_ATTENTION);
        const auto doc = nlohmann::json::parse(json->out());
        EXPECT_EQ(doc["folder"], gone == "is missing" ? "missing" : "marker_gone");
        // null says that the value is not known. A zero would claim a full disk or an empty
        // backup, and a measured value would belong to whatever disk lies at that path now. The
        // figures of the last session come from the record and are still numbers.
        EXPECT_TRUE(doc["free_bytes"].is_null());
        EXPECT_TRUE(doc["phones"][0]["files"].is_null());
        EXPECT_EQ(doc["phones"][0]["last_session"]["new"], 1);

        auto prune = start({"--prune-versions", "30"});
        EXPECT_EQ(prune->wait_exit(), 1);
        EXPECT_NE(prune->err().find(gone), std::string::npos) << prune->err();
        EXPECT_EQ(snapshot(home.path()), before);
    }
}

// Asks for the status while the service is up and idle, in both forms, and then stops it for the
// pruning part. The line awaited is "backup done in", not the "done." that follows the end of a
// connection: the record that --status shows is written with the former.
TEST_F(ProgramTest, StatusShowsEachPhonesLastBackupWhileTheServerRuns) {
    auto p = start_console();
    {
        client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), "Pixel 8");
        EXPECT_EQ(phone.put_bytes("Photos/a.jpg", "abc", 1).status, client::PutStatus::stored_new);
        phone.end();
    }
    // Recorded once the backup's end is decided, a few quiet seconds later.
    ASSERT_TRUE(p->wait_for_output("Pixel 8: backup done in "));
    auto status = start({"--status"});
    EXPECT_EQ(status->wait_exit(), 0);
    EXPECT_NE(status->out().find("Pixel 8  "), std::string::npos) << status->out();
    EXPECT_NE(status->out().find("just now)  done    1 file, 3 B"), std::string::npos) << status->out();
    auto json = start({"--status", "--json"});
    EXPECT_EQ(json->wait_exit(), 0);
    const auto doc = nlohmann::json::parse(json->out());
    EXPECT_EQ(doc["phones"][0]["phone"], "Pixel 8");
    EXPECT_EQ(doc["phones"][0]["completed"], true);
    EXPECT_EQ(doc["phones"][0]["from"], "127.0.0.1");
    EXPECT_EQ(doc["phones"][0]["last_session"]["new"], 1);
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);

    // Pruning by when each copy was moved aside (just now), not by the
    // phone's stamp in its name; first only shown.
    const fs::path old = home / "DriskBackups" / ".previous-versions" / "Pixel 8" / "Photos" / "a (2001-01-01 00-00-00).jpg";
    // Written just now under a name whose stamp lies many years back, so the two possible ages
    // disagree. A limit of 30 days must keep the file, which shows that the name is not what
    // counts; a limit of 0 must take it.
    test::write_file(old, "old");
    auto recent = start({"--prune-versions", "30"});
    EXPECT_EQ(recent->wait_exit(), 0);
    EXPECT_NE(recent->out().find("Removed 0 old copies, 0 B freed."), std::string::npos) << recent->out();
    // The dry run uses the same limit as the real one after it, so its forecast of one copy and 3
    // bytes can be held against what is then removed. In between, the file must still exist.
    auto dry = start({"--prune-versions", "0", "--dry-run"});
    EXPECT_EQ(dry->wait_exit(), 0);
    EXPECT_NE(dry->out().find("Would remove 1 old copy, freeing 3 B.\nWould remove 2 folders that this emptied."),
              std::string::npos) << dry->out();
    EXPECT_TRUE(fs::exists(old));
    auto prune = start({"--prune-versions", "0"});
    EXPECT_EQ(prune->wait_exit(), 0);
    EXPECT_NE(prune->out().find("Removed 1 old copy, 3 B freed."), std::string::npos) << prune->out();
    EXPECT_FALSE(fs::exists(old));
}

// The second start carries two options that would each change the settings. It has to be turned
// away before either is applied, so code and port are compared with the values of the first
// service afterwards.
TEST_F(ProgramTest, HeadlessRefusesWhileAServiceOfTheUserRunsAndTouchesNothing) {
    auto p = start_console();
    const auto c = ControlClient::connect(control_socket);
    ASSERT_TRUE(c);
    const auto code = settings()["code"];
    auto second = start({"--headless", "--port", std::to_string(test::free_port()), "--new-code"});
    EXPECT_EQ(second->wait_exit(), 1);
    // The process number is taken from the control connection and compared as part of the whole
    // text, so anything further on standard error would fail too.
    EXPECT_EQ(second->err(), "already running as PID " + std::to_string(c->pid()) + "; see `drisk-server --status`\n");
    EXPECT_EQ(second->out(), "");
    EXPECT_EQ(settings()["code"], code);
    EXPECT_EQ(settings()["port"], port);

    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
    // A clean stop has to remove the socket; a leftover would make later starts find the path of a
    // service that no longer exists.
    EXPECT_FALSE(fs::exists(control_socket));
    // The returned object is a temporary that lives to the end of this statement. Its destructor
    // ends the child if the signal has not yet done so, so what this line proves is the start and
    // not the exit status.
    start_console()->signal(SIGTERM);  // the place is free again
}

// A second start's --port and --new-code go to the running service, which
// applies and saves them; a port that it cannot use is refused with the
// service's reason and written nowhere. (--headless refuses them all: see
// above.)
TEST_F(ProgramTest, ASecondStartHandsItsChangesToTheRunningService) {
    auto p = start_console();
    const int other = test::free_port();
    // Without --headless this start may talk to the running service. It ends by itself with status
    // 0; the service is what moves to the new port, and its own output must say so below.
    auto second = start({"--port", std::to_string(other)});
    EXPECT_EQ(second->wait_exit(), 0) << second->err();
    EXPECT_NE(second->out().find("now saves to " + (home / "DriskBackups").string() + " and listens on port " +
                                 std::to_string(other) + "."),
              std::string::npos)
        << second->out();
    EXPECT_TRUE(p->wait_for_output("Listening on port " + std::to_string(other) + "."));
    EXPECT_EQ(settings()["port"], other);

    auto renewed = start({"--new-code"});
    EXPECT_EQ(renewed->wait_exit(), 0) << renewed->err();
    EXPECT_NE(renewed->out().find("made a new access code: " + settings()["code"].get<std::string>()),
              std::string::npos)
        << renewed->out();

    // Binds with port 0, so the kernel picks a free one, and getsockname below reads back which.
    // The socket keeps listening to the end of the test, so the service cannot take that port.
    Socket taken(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // Read after the two accepted changes, so the comparison covers the refused one alone: not a
    // byte of the file may differ.
    const std::string before = test::read_file(config);
    auto refused = start({"--port", std::to_string(ntohs(addr.sin_port))});
    EXPECT_EQ(refused->wait_exit(), 1);
    EXPECT_NE(refused->err().find("kept its settings and did not apply --port: "), std::string::npos)
        << refused->err();
    EXPECT_NE(refused->err().find("in use"), std::string::npos) << refused->err();
    EXPECT_EQ(test::read_file(config), before);
    const auto c = ControlClient::connect(control_socket);
    ASSERT_TRUE(c);
    // A fresh connection asks the service itself. After the refusal it must still be running on
    // the port it had before, which it would not be if it gave up the old port before trying the
    // new one.
    EXPECT_EQ(c->state().port, other);
    EXPECT_TRUE(c->state().running);
    c->stop();
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(ProgramTest, StatusAsksTheRunningServiceFirst) {
    auto p = start_console();
    const auto c = ControlClient::connect(control_socket);
    ASSERT_TRUE(c);
    // A phone in the middle of a file while --status looks.
    client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), "Pixel 8");
    ASSERT_FALSE(phone.announce("DCIM/first.jpg", 3, 1).has_value());
    phone.send_chunk("abc");
    phone.finish_content(client::sha256_of("abc"));
    ASSERT_EQ(phone.read_put_result().status, client::PutStatus::stored_new);
    ASSERT_FALSE(phone.announce("DCIM/a.jpg", 10, 1).has_value());
    phone.send_chunk("12345");

    auto status = start({"--status"});
    EXPECT_EQ(status->wait_exit(), 0);
    // The expected text stops at the opening quote, as the name that follows is not set by this
    // test. Process number and port come from the control connection and the fixture.
    EXPECT_EQ(status->out().rfind("The service runs as PID " + std::to_string(c->pid()) + " on port " +
                                      std::to_string(port) + " as \"",
                                  0),
              0U)
        << status->out();
    EXPECT_NE(status->out().find("Backup folder: " + (home / "DriskBackups").string()), std::string::npos);
    EXPECT_NE(status->out().find("Backing up now: Pixel 8 from 127.0.0.1, started "), std::string::npos)
        << status->out();
    EXPECT_NE(status->out().find(": 1 file, 3 B so far."), std::string::npos) << status->out();
    auto json = start({"--status", "--json"});
    EXPECT_EQ(json->wait_exit(), 0);
    const auto doc = nlohmann::json::parse(json->out());
    EXPECT_EQ(doc["service"]["pid"], c->pid());
    EXPECT_EQ(doc["service"]["port"], port);
    ASSERT_EQ(doc["service"]["backups_in_progress"].size(), 1U) << json->out();
    EXPECT_EQ(doc["service"]["backups_in_progress"][0]["device"], "Pixel 8");
    EXPECT_EQ(doc["service"]["backups_in_progress"][0]["files"], 1);

    // Sends the other half and the digest of all ten characters. The upload must still succeed,
    // which shows that asking for the status did not disturb it.
    phone.send_chunk("67890");
    phone.finish_content(client::sha256_of("1234567890"));
    EXPECT_EQ(phone.read_put_result().status, client::PutStatus::stored_new);
    phone.end();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
    auto after = start({"--status", "--json"});
    EXPECT_EQ(after->wait_exit(), 0);
    // The same command with no service left must give null here, so a script can tell a stopped
    // service from an idle one.
    EXPECT_TRUE(nlohmann::json::parse(after->out())["service"].is_null()) << after->out();
}

TEST_F(ProgramTest, ServiceWithoutARuntimeFolderIsFoundFromASessionWithOne) {
    if (fs::exists("/run/user/" + std::to_string(::geteuid())))
        GTEST_SKIP() << "/run/user/" << ::geteuid() << " exists: a service without XDG_RUNTIME_DIR would use it";
    // Started as a system unit starts it: no runtime folder in its environment.
    auto env_without = env();
    // start() cannot be used for this, because it fills the runtime folder in again whenever the
    // caller leaves it out. The program is therefore built directly from the reduced environment.
    env_without.erase("XDG_RUNTIME_DIR");
    auto p = std::make_unique<Program>(std::vector<std::string>{"--headless", "--port", std::to_string(port)},
                                       env_without, home.path());
    ASSERT_TRUE(p->wait_for_output("Press Ctrl+C to stop.\n\n")) << p->err();
    // The socket falls back to the state folder below the home. The two commands that follow do
    // have a runtime folder in their environment, where no socket exists, so they have to look in
    // this second place as well.
    EXPECT_TRUE(fs::is_socket(home / ".local" / "state" / "drisk-server" / "run" / "control"));

    auto second = start({"--headless"});
    EXPECT_EQ(second->wait_exit(), 1);
    EXPECT_NE(second->err().find("already running as PID "), std::string::npos) << second->err();
    auto status = start({"--status"});
    EXPECT_EQ(status->wait_exit(), 0);
    EXPECT_EQ(status->out().rfind("The service runs as PID ", 0), 0U) << status->out();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0);
}

// Two sessions of one user (two runtime folders) meet at the backup folder:
// the second service is refused with who serves it, --status of a third
// session finds the first through the folder, and a killed holder blocks
// nobody.
TEST_F(ProgramTest, OneBackupFolderTakesOneServiceWhicheverSessionStartsIt) {
    auto p = start_console();
    const auto c = ControlClient::connect(control_socket);
    ASSERT_TRUE(c);
    // Changes the runtime folder and nothing else. Home, settings and so the backup folder stay
    // the same, while the control socket of the first service is out of sight.
    const auto session = [this](const char* name) {
        return std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", (home / name).string()}};
    };
    auto second = start({"--headless"}, session("run2"));
    EXPECT_EQ(second->wait_exit(), 1);
    EXPECT_NE(second->err().find("The backup folder " + (home / "DriskBackups").string() +
                                 " is already served by Drisk Server (PID " + std::to_string(c->pid()) + " of "),
              std::string::npos)
        << second->err();
    EXPECT_EQ(second->out(), "");

    auto status = start({"--status"}, session("run3"));
    EXPECT_EQ(status->wait_exit(), 0);
    EXPECT_EQ(status->out().rfind("The service runs as PID " + std::to_string(c->pid()) + " on port " +
                                      std::to_string(port),
                                  0),
              0U)
        << status->out() << status->err();

    // SIGKILL leaves the service no time to tidy up, so a leftover in the backup folder is what
    // the next start meets. wait_exit reaps the process before that start; its result is ignored,
    // since a child ended by a signal has no exit status.
    p->signal(SIGKILL);
    p->wait_exit();
    auto after = start({"--headless"}, session("run2"));
    EXPECT_TRUE(after->wait_for_output("Press Ctrl+C to stop.\n\n")) << after->err();
    after->signal(SIGTERM);
    EXPECT_EQ(after->wait_exit(), 0);
}

// Ctrl+C while a phone sends: the cut connection and its backup are logged
// as ended early, and the backup is recorded with what it stored.
TEST_F(ProgramTest, CtrlCMidBackupLogsAndRecordsTheBackupAsEndedEarly) {
    auto p = start_console();
    client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), "Pixel 8");
    ASSERT_EQ(phone.put_bytes("Photos/a.jpg", "abc", 1).status, client::PutStatus::stored_new);
    ASSERT_EQ(phone.put_bytes("Photos/b.jpg", "def", 1).status, client::PutStatus::stored_new);
    ASSERT_FALSE(phone.announce("Photos/c.jpg", 100, 1).has_value());
    // Promises a chunk of 100 bytes and then delivers 10, so the server is in the middle of a
    // receive when the signal comes. The two files before are complete, and 3 + 3 bytes make the 6
    // B expected in the summary.
    phone.send_chunk_length(100);
    phone.send_raw(std::string(10, 'x'));  // the rest never comes
    // The log line for the second file shows that both are stored. Stopping without this wait
    // would still be legal, but the exact numbers below rest on it.
    ASSERT_TRUE(p->wait_for_output("+ Pixel 8/Photos/b.jpg"));

    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
    EXPECT_NE(p->out().find("Server stopped.\n"), std::string::npos) << p->out();
    EXPECT_NE(p->out().find("Pixel 8: connection ended early (the server stopped). 2 files were saved; the next backup "
                            "continues from there.\n"),
              std::string::npos)
        << p->out();
    // A pattern is used because the number of seconds varies; all other figures are fixed. It is
    // anchored at the end, so this summary must be the last thing written, after the line about
    // the cut connection.
    EXPECT_TRUE(std::regex_search(p->out(), std::regex("Pixel 8: backup ended early after [0-9]+ s \\(the server "
                                                       "stopped\\)\\. 2 new, 0 changed, 0 identical, 0 failed, 6 B "
                                                       "received \\(0 files checked, 1 connection\\); the next "
                                                       "backup continues from there\\.\n$")))
        << p->out();

    auto json = start({"--status", "--json"});
    EXPECT_EQ(json->wait_exit(), 0);
    const auto doc = nlohmann::json::parse(json->out());
    ASSERT_EQ(doc["phones"].size(), 1u) << json->out();
    EXPECT_EQ(doc["phones"][0]["phone"], "Pixel 8");
    EXPECT_EQ(doc["phones"][0]["completed"], false);
    EXPECT_EQ(doc["phones"][0]["last_session"]["new"], 2);
}

// A face subscribed to the console service (an attached window) hears the
// connection and the backup that a stop cuts before the service is gone.
TEST_F(ProgramTest, AFaceHearsTheBackupAStopCutsBeforeTheServiceEnds) {
    auto p = start_console();
    const auto face = ControlClient::connect(control_socket);
    ASSERT_TRUE(face);
    // Comes before the phone connects, so that the events of this backup reach the subscriber from
    // the start.
    face->subscribe(true);
    client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), "Pixel 8");
    ASSERT_EQ(phone.put_bytes("Photos/a.jpg", "abc", 1).status, client::PutStatus::stored_new);
    ASSERT_FALSE(phone.announce("Photos/c.jpg", 100, 1).has_value());
    phone.send_chunk_length(100);
    phone.send_raw(std::string(10, 'x'));  // the rest never comes
    ASSERT_TRUE(p->wait_for_output("+ Pixel 8/Photos/a.jpg"));

    p->signal(SIGINT);
    std::vector<std::string> heard;
    nlohmann::json backup;
    bool ended = false;
    // Reads events until the service closes the connection, which next_event reports as a
    // ControlError. If ten seconds pass without an event, the loop stops with `ended` still false
    // and the test fails. The limit of 1000 keeps an endless stream of events from holding the
    // test.
    for (int i = 0; i < 1000 && !ended; ++i) {
        try {
            const auto e = face->next_event(10s);
            if (!e) break;
            if ((*e)["event"] == "log") heard.push_back((*e)["text"].get<std::string>());
            // Other backup events may arrive before the outcome is settled, so just those marked
            // as decided are kept; a later one replaces an earlier one. The check after the loop
            // tells "none came" apart from "came with wrong figures".
            if ((*e)["event"] == "backup" && (*e)["backup"]["decided"] == true) backup = (*e)["backup"];
        } catch (const ControlError&) {
            ended = true;  // the service has gone: after what it had to say
        }
    }
    EXPECT_TRUE(ended);
    const auto said = [&heard](const std::string& start) {
        return std::any_of(heard.begin(), heard.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(said("Pixel 8: connection ended early (the server stopped).")) << ::testing::PrintToString(heard);
    EXPECT_TRUE(said("Pixel 8: backup ended early after ")) << ::testing::PrintToString(heard);
    ASSERT_TRUE(backup.is_object()) << "no backup event came";
    EXPECT_EQ(backup["completed"], false);
    EXPECT_EQ(backup["new"], 1);
    EXPECT_EQ(p->wait_exit(), 0);
}

// The records are written by the program and read by this test in the same
// state folder.
class HealthProgramTest : public ProgramTest {
protected:
    // Some functions called here, such as records_path and read_records, run in the test process
    // and look up the state folder from its own environment. Setting the variable makes them use
    // the folder that the child is given; TearDown takes it away so that later tests are not
    // affected.
    void SetUp() override { ::setenv("XDG_STATE_HOME", state.c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
    // Hides the function of the base class and adds the state folder, since the child inherits
    // nothing. start_console of the base still calls the base version, without that folder, so the
    // tests of this class start the server with start() and wait for the last console line
    // themselves.
    std::unique_ptr<Program> start(const std::vector<std::string>& args) {
        return ProgramTest::start(args, {{"XDG_STATE_HOME", state.string()}});
    }
    fs::path state = home / "state";
    fs::path backups = home / "DriskBackups";
};

// A server killed mid-backup leaves the backup's start and its figures so
// far; the next start records it as ended early with them.
TEST_F(HealthProgramTest, ABackupCutByAKillIsRecordedAsEndedEarlyAtTheNextStart) {
    auto p = start({"--headless", "--port", std::to_string(port)});
    ASSERT_TRUE(p->wait_for_output("Press Ctrl+C to stop.\n\n")) << p->err();
    client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), "Pixel 8");
    ASSERT_EQ(phone.put_bytes("Photos/a.jpg", "abc", 1).status, client::PutStatus::stored_new);
    ASSERT_EQ(phone.put_bytes("Photos/b.jpg", "def", 1).status, client::PutStatus::stored_new);
    ASSERT_FALSE(phone.announce("Photos/c.jpg", 100, 1).has_value());
    phone.send_chunk_length(100);
    phone.send_raw(std::string(10, 'x'));  // the rest never comes
    // Written down while it runs, within a second or so of each change.
    nlohmann::json under;
    // Polls the record file for up to ten seconds while the server writes it. Parsing with
    // exceptions off turns unreadable text into a discarded value, which is not an object, so that
    // round is simply tried again. `under` keeps the latest progress seen, and the loop ends when
    // it shows both stored files.
    for (int i = 0; i < 200; ++i) {
        const auto doc = nlohmann::json::parse(test::read_file(records_path(backups)), nullptr, false);
        if (doc.is_object() && doc.contains("in_progress")) under = doc["in_progress"];
        if (under.contains("Pixel 8") && under["Pixel 8"].value("new", 0) == 2) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(under["Pixel 8"].value("new", 0), 2) << under.dump();
    // Progress and finished backups are kept apart in the file: until the end is decided, a reader
    // of the records must get none.
    EXPECT_TRUE(read_records(backups).empty()) << "no backup has ended yet";

    p->signal(SIGKILL);
    // Reaps the killed process before the next start, so nothing of it is left to hold the folder.
    p->wait_exit();
    auto again = start({"--headless", "--port", std::to_string(test::free_port())});
    ASSERT_TRUE(again->wait_for_output("Press Ctrl+C to stop.\n\n")) << again->err();
    EXPECT_NE(again->out().find("Pixel 8: a backup was cut off when the service ended unexpectedly; it is recorded as "
                                "ended early, with 2 new and 0 changed files as last written down."),
              std::string::npos)
        << again->out();
    const auto records = read_records(backups);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].device, "Pixel 8");
    EXPECT_FALSE(records[0].completed);
    // The two complete files and their 3 + 3 bytes; the third, of which 10 bytes came, is not
    // counted. The progress entry must be gone as well, otherwise every further start would record
    // the same backup again.
    EXPECT_EQ(records[0].stats.new_files, 2);
    EXPECT_EQ(records[0].stats.bytes, 6);
    EXPECT_GT(records[0].ended, 0);
    EXPECT_FALSE(nlohmann::json::parse(test::read_file(records_path(backups))).contains("in_progress"));
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait_exit(), 0);
}

TEST_F(HealthProgramTest, RecordsOfTheWrongShapeAreSetAsideWithOneSentenceAndBackupsAreRecorded) {
    const fs::path records = records_path(backups);
    // Valid JSON whose phones are a list of numbers, so parsing succeeds and the fault shows up
    // when the content is used. It is written before the server starts.
    test::write_file(records, R"({"phones":[1,2]})");
    auto p = start({"--headless", "--port", std::to_string(port)});
    ASSERT_TRUE(p->wait_for_output("Press Ctrl+C to stop.\n\n")) << p->out() << p->err();
    // Two phones back up one after the other, which gives the server two occasions to read and
    // write the records. The warning may still appear just once, and both backups must be in the
    // new file.
    for (const std::string name : {"Pixel 8", "Tablet"}) {
        client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), name);
        EXPECT_EQ(phone.put_bytes("Photos/a.jpg", "abc", 1).status, client::PutStatus::stored_new);
        phone.end();
        ASSERT_TRUE(p->wait_for_output(name + ": backup done in ")) << p->out();
    }
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
    const std::string sentence = "The phone records " + records.string() + " could not be used";
    const auto first = p->out().find(sentence);
    EXPECT_NE(first, std::string::npos) << p->out();
    EXPECT_EQ(p->out().find(sentence, first + 1), std::string::npos) << p->out();
    EXPECT_EQ(p->out().find("could not record"), std::string::npos) << p->out();
    // The old bytes are kept under another name, so starting over with new records destroys
    // nothing.
    EXPECT_EQ(test::read_file(records.string() + ".damaged"), R"({"phones":[1,2]})");
    EXPECT_EQ(read_records(backups).size(), 2u);
}

// --status for a cron job or a monitoring system: its exit status and JSON
// say whether every phone is safe and whether the disk needs attention.
TEST_F(HealthProgramTest, StatusExitStatusAndJsonSayWhatNeedsAttention) {
    fs::create_directories(backups);
    // With these limits a nearly full disk on the test machine should not raise a warning of its
    // own, while a forecast of a full disk within a year should. The later steps depend on
    // controlling which of the two kinds of warning appears.
    test::write_file(config, R"({"disk_warning_free_percent": 0, "disk_warning_days": 365})");
    const std::int64_t now = std::time(nullptr);
    // Writes a finished backup straight into the records, with an end time of the caller's choice.
    // That is how a phone can be eight days late without a wait, and how a disk sample from the
    // past gets in.
    const auto backup = [&](const std::string& device, std::int64_t ended, std::optional<DiskSample> disk = {}) {
        BackupReport r;
        r.device = device;
        r.decided = r.completed = true;
        r.started = r.ended = std::chrono::system_clock::from_time_t(ended);
        record_backup(backups, r, disk);
    };
    // Runs the text and the JSON form and asks for the same exit status from both, then returns
    // the text and the health part of the JSON. Each step below changes one thing and calls it
    // again.
    const auto status = [&](int expected) {
        auto text = start({"--status"});
        EXPECT_EQ(text->wait_exit(), expected) << text->out() << text->err();
        auto json = start({"--status", "--json"});
        EXPECT_EQ(json->wait_exit(), expected) << json->err();
        return std::make_pair(text->out(), nlohmann::json::parse(json->out())["health"]);
    };

    backup("Pixel 8", now - 3600);
    auto [text, health] = status(STATUS_ALL_HEALTHY);
    EXPECT_NE(text.find("Is every phone safe? Yes.\n  Pixel 8  healthy (last complete backup "), std::string::npos) << text;
    EXPECT_EQ(health["attention"], false);
    EXPECT_EQ(health["phones"][0]["state"], "healthy");

    backup("Tablet", now - 8 * 86400);
    std::tie(text, health) = status(STATUS_PHONE_OVERDUE);
    EXPECT_NE(text.find("Warning: Tablet has not completed a backup since "), std::string::npos) << text;
    EXPECT_EQ(health["phones"][0]["phone"], "Tablet");  // overdue first
    EXPECT_EQ(health["phones"][0]["state"], "overdue");
    // The phone's limit here is 7 days. Its last backup ended 8 days ago, so it became overdue 8 -
    // 7 = 1 day ago, and the expected value is the end of the backup plus 7 days, not the time of
    // asking.
    EXPECT_EQ(health["phones"][0]["overdue_since"], now - 8 * 86400 + 7 * 86400);

    // Stopped watching from the command line: safe again, until its next backup.
    const auto limit = [&](const std::string& value, int expected) {
        // Returns both streams joined. Where the result is compared with ==, this also requires
        // the other stream to be empty. The statuses differ by cause: 1 for a phone that is not
        // known, 2 for a value that cannot be read.
        auto p = start({"--phone-limit", value});
        EXPECT_EQ(p->wait_exit(), expected) << value << p->err();
        return p->out() + p->err();
    };
    EXPECT_EQ(limit("Tablet=off", 0), "Tablet is not watched until its next backup.\n");
    EXPECT_NE(limit("Nobody=3", 1).find("No phone named Nobody has backed up to "), std::string::npos);
    EXPECT_NE(limit("Tablet=soon", 2).find("argument --phone-limit: expected NAME=DAYS"), std::string::npos);
    std::tie(text, health) = status(STATUS_ALL_HEALTHY);
    // The unwatched phone no longer counts towards the exit status, and it has moved behind the
    // healthy one in the list.
    EXPECT_EQ(health["phones"][1]["state"], "not_watched");

    // A day ago the disk was empty: at this rate full within the year.
    const auto disk = sample_disk(backups, now);
    ASSERT_TRUE(disk);
    // The sample gives the disk's whole size as free one day before this backup, so everything in
    // use now looks like the growth of a single day. The real size is taken from sample_disk, so
    // the numbers fit the machine.
    backup("Pixel 8", now - 60, DiskSample{now - 86400 - 60, disk->total, disk->total});
    std::tie(text, health) = status(STATUS_DISK_ATTENTION);
    EXPECT_NE(text.find("Warning: At this rate the backup disk is full "), std::string::npos) << text;
    EXPECT_EQ(health["disk"]["state"], "filling");
    EXPECT_TRUE(health["disk"]["days_to_full"].is_number());

    // Setting a number of days puts the phone under watch again. With a limit of 1 day and a last
    // backup 8 days ago it is late at once, and together with the disk forecast that gives the
    // status for both.
    EXPECT_EQ(limit("Tablet=1", 0), "Tablet is overdue 1 day after its last complete backup.\n");
    std::tie(text, health) = status(STATUS_BOTH);
    EXPECT_EQ(health["phones"][0]["limit_set_by_user"], true);

    // The disk unmounted: a warning too.
    ASSERT_EQ(mark_backup_folder(backups), "");
    // The records were written without a server, so the folder had no marker yet. It is marked
    // first and the marker then removed, because a folder that lost its marker is a different case
    // from one that never had it. Tablet is still late, so the status stays at both.
    fs::remove(backups / ".drisk-backup-folder");
    std::tie(text, health) = status(STATUS_BOTH);
    EXPECT_EQ(health["disk"]["state"], "unmounted");
    EXPECT_NE(text.find("Warning: The backup folder " + backups.string() + " has lost its marker file"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace drisk

namespace drisk {
namespace {

// Lays out a backup folder by hand, two current files and one old copy, and works on it with no
// service running. The old copy sits under .previous-versions at the same path, with its time in
// brackets before the extension.
TEST_F(ProgramTest, VersionsAndRestoreFromTheCommandLine) {
    const fs::path backups = home / "Backups";
    test::write_file(backups / "Pixel" / "Photos" / "a.jpg", "new");
    test::write_file(backups / ".previous-versions" / "Pixel" / "Photos" / "a (2024-05-01 13-45-10).jpg", "old");
    test::write_file(backups / "Pixel" / "Photos" / "b.jpg", "bee");
    const std::string dir = backups.string();

    auto listing = start({"--dir", dir, "--versions", "Pixel/Photos/a.jpg", "--json"});
    ASSERT_EQ(listing->wait_exit(), 0) << listing->err();
    const auto doc = nlohmann::json::parse(listing->out());
    ASSERT_EQ(doc["copies"].size(), 2U);
    // Entry 0 is left for the current file; the old copy follows as entry 1, its path given
    // relative to the backup folder.
    EXPECT_EQ(doc["copies"][1]["stored_path"], ".previous-versions/Pixel/Photos/a (2024-05-01 13-45-10).jpg");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const fs::path to = home / "Restored";
    // The later cases share one target folder and depend on their order. The first restore fills
    // it with "new" and "bee", 3 + 3 = 6 B. The same command then finds both files present and
    // ends with 1, and --overwrite makes it succeed again. Status 2 marks a command line that
    // makes no sense, such as a day that February does not have.
    const std::vector<Case> cases = {
        {{"--versions", "Pixel/Photos/none.jpg"}, 1, "holds no copy of Pixel/Photos/none.jpg"},
        {{"--restore", "Pixel"}, 2, "needs --to DIR"},
        {{"--restore", "Pixel", "--to", to.string(), "--as-of", "2024-02-30 10:00"}, 2, "expected a local time"},
        {{"--versions", "Pixel/Photos/a.jpg", "--to", to.string()}, 2, "only with --restore"},
        {{"--restore", "Pixel/Photos", "--to", (backups / "x").string()}, 1, "lies inside the backup folder"},
        {{"--restore", "Pixel/Photos", "--to", to.string()}, 0, "Restored 2 files (6 B) into " + to.string() + "."},
        // Everything is there already: nothing replaced, nothing written.
        {{"--restore", "Pixel/Photos", "--to", to.string()}, 1, "already in the target folder"},
        {{"--restore", "Pixel/Photos", "--to", to.string(), "--overwrite"}, 0, "Restored 2 files"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--dir", dir};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto p = start(args);
        EXPECT_EQ(p->wait_exit(), c.status) << c.args[1] << p->err();
        // Success is reported on one stream and failure on the other, so both are joined and each
        // case needs just its text.
        EXPECT_NE((p->out() + p->err()).find(c.says), std::string::npos) << p->out() << p->err();
    }
    // The target receives Photos, the last part of the requested path, and not Pixel/Photos. The
    // content is the current file and not the old copy.
    EXPECT_EQ(test::read_file(to / "Photos" / "a.jpg"), "new");
    EXPECT_FALSE(fs::exists(backups / "x"));
    // One file left out of several: the status says "partly".
    fs::remove(to / "Photos" / "b.jpg");
    // One of the two files has been removed from the target and the other is still in place. The
    // first is restored and the second left alone, which gives a third outcome besides 0 for
    // complete and 1 for nothing done.
    auto partly = start({"--dir", dir, "--restore", "Pixel/Photos", "--to", to.string()});
    EXPECT_EQ(partly->wait_exit(), 3) << partly->err();
    EXPECT_EQ(test::read_file(to / "Photos" / "b.jpg"), "bee");
}

}  // namespace
}  // namespace drisk

namespace drisk {
namespace {

// The files are put into the folder while the service is running, without an upload. The listing
// and the restore must find them all the same, and the service's own log must show that the
// restore went through it.
TEST_F(ProgramTest, VersionsAndRestoreGoThroughTheRunningService) {
    auto service = start_console();
    const fs::path backups = home / "DriskBackups";
    test::write_file(backups / "Pixel" / "Photos" / "a.jpg", "new");
    test::write_file(backups / ".previous-versions" / "Pixel" / "Photos" / "a (2024-05-01 13-45-10).jpg", "old");
    auto listing = start({"--versions", "Pixel/Photos/a.jpg"});
    EXPECT_EQ(listing->wait_exit(), 0) << listing->err();
    EXPECT_NE(listing->out().find("Pixel/Photos/a.jpg: 2 copies"), std::string::npos) << listing->out();
    // A relative target is the asking process's, whoever writes it.
    auto restore = start({"--restore", "Pixel/Photos", "--to", "Restored"});
    EXPECT_EQ(restore->wait_exit(), 0) << restore->err();
    // One file of 3 bytes: the old copy in .previous-versions is listed as a copy but not restored
    // beside the current one. The message must give the full path, although the command line had a
    // relative one.
    EXPECT_NE(restore->out().find("Restored 1 file (3 B) into " + (home / "Restored").string()), std::string::npos)
        << restore->out();
    EXPECT_TRUE(service->wait_for_output("Restoring Pixel/Photos into " + (home / "Restored").string()))
        << service->out();
    EXPECT_EQ(test::read_file(home / "Restored" / "Photos" / "a.jpg"), "new");
    // The rule against a target inside the backup folder has to hold on this way too, with the
    // refusal handed back to the asking process and its exit status.
    auto refused = start({"--restore", "Pixel", "--to", (backups / "x").string()});
    EXPECT_EQ(refused->wait_exit(), 1);
    EXPECT_NE(refused->err().find("lies inside the backup folder"), std::string::npos) << refused->err();
}

}  // namespace
}  // namespace drisk

namespace drisk {
namespace {

TEST_F(ProgramTest, VerifyFindsDamageTheCheckAsksForItAgainAndTheResendHealsIt) {
    const fs::path backups = home / "backups";
    // Unix time in milliseconds. Its day is the one that the old copy's name has to start with at
    // the end of the test, so changing this value changes the text expected there.
    constexpr std::int64_t T1 = 1714571110000;
    const std::map<std::string, std::string> files = {
        {"DCIM/flipped.jpg", "the content that a failing disk flips"},
        {"DCIM/gone.jpg", "the content that goes missing"},
        {"DCIM/fine.jpg", "the content that stays as it was"}};
    // One life of the server with one phone session, ended before it returns. The commands in
    // between therefore work on the folder themselves, with no service to ask.
    auto serve = [&](const std::function<void(client::PhoneClient&)>& with_phone) {
        auto p = start({"--headless", "--port", std::to_string(port), "--dir", backups.string()});
        ASSERT_TRUE(p->wait_for_output("Press Ctrl+C to stop.\n\n")) << p->out() << p->err();
        {
            client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), "Pixel");
            with_phone(phone);
            phone.end();
        }
        p->signal(SIGINT);
        EXPECT_EQ(p->wait_exit(5s), 0);
    };
    serve([&](client::PhoneClient& phone) {
        for (const auto& [path, content] : files) {
            EXPECT_EQ(phone.put_bytes(path, content, T1).status, client::PutStatus::stored_new) << path;
        }
    });
    // One byte flipped with the times kept, as a failing disk does; one file gone.
    const fs::path flipped = backups / "Pixel" / "DCIM" / "flipped.jpg";
    std::string bytes = test::read_file(flipped);
    // Flips the lowest bit of the fifth character, so "content" becomes "bontent". The length
    // stays the same.
    bytes[4] ^= 0x01;
    struct stat st {};
    ASSERT_EQ(::stat(flipped.c_str(), &st), 0);
    test::write_file(flipped, bytes);
    // Writing the file gave it a new modification time. Both times are put back, so size and time
    // match what was stored and the content alone gives the damage away.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, flipped.c_str(), times, 0), 0);
    fs::remove(backups / "Pixel" / "DCIM" / "gone.jpg");

    // Three files were stored: one is intact, one has changed content and one is gone. The
    // findings list the last two, while the damaged file itself must stay in place.
    auto verify = start({"--verify", "--json", "--dir", backups.string()});
    ASSERT_EQ(verify->wait_exit(20s), EXIT_DAMAGE_FOUND) << verify->out() << verify->err();
    const auto report = nlohmann::json::parse(verify->out());
    EXPECT_EQ(report["files"], 3);
    EXPECT_EQ(report["intact"], 1);
    EXPECT_EQ(report["damaged"], 1);
    EXPECT_EQ(report["missing"], 1);
    ASSERT_EQ(report["findings"].size(), 2u);
    EXPECT_EQ(report["findings"][0]["path"], "DCIM/flipped.jpg");
    EXPECT_EQ(report["findings"][0]["state"], "damaged");
    EXPECT_EQ(report["findings"][1]["path"], "DCIM/gone.jpg");
    EXPECT_EQ(report["findings"][1]["state"], "missing");
    EXPECT_TRUE(fs::exists(flipped)) << "a damaged file is never removed";

    auto status = start({"--status", "--json", "--dir", backups.string()});
    ASSERT_EQ(status->wait_exit(10s), EXIT_DAMAGE_FOUND) << status->err();
    // The entry is called damaged but must hold two items, so the missing file counts here as
    // well. The plain status command also takes over the exit status of the check, without reading
    // the files again being asked for.
    EXPECT_EQ(nlohmann::json::parse(status->out())["stored_files"]["damaged"].size(), 2u);

    // The phone's next backup: both asked for again, sent, and intact again.
    serve([&](client::PhoneClient& phone) {
        std::vector<client::CheckEntry> entries;
        for (const auto& [path, content] : files) entries.push_back({path, static_cast<std::int64_t>(content.size()), T1});
        // The answers come in the order of the entries. Name, size and time are the same as in the
        // first backup, so a server that compared just these would answer "no" three times.
        const auto needs = phone.check(entries);  // in the map's order: fine, flipped, gone
        EXPECT_EQ(needs, (std::vector<client::Need>{client::Need::no, client::Need::yes, client::Need::yes}));
        // The two results differ because of what is on disk: the damaged file still exists and is
        // replaced, which counts as changed, while the missing one is stored as new.
        EXPECT_EQ(phone.put_bytes("DCIM/flipped.jpg", files.at("DCIM/flipped.jpg"), T1).status,
                  client::PutStatus::changed);
        EXPECT_EQ(phone.put_bytes("DCIM/gone.jpg", files.at("DCIM/gone.jpg"), T1).status,
                  client::PutStatus::stored_new);
    });
    auto again = start({"--verify", "Pixel", "--dir", backups.string()});
    // The damaged bytes were moved aside as an old copy when the good file arrived, so there are
    // now 3 + 1 = 4 files. The three current ones are intact and the old copy is the one damaged,
    // which is why the exit status still reports damage.
    ASSERT_EQ(again->wait_exit(20s), EXIT_DAMAGE_FOUND) << again->out() << again->err();
    EXPECT_NE(again->out().find("Checked 4 files"), std::string::npos) << again->out();
    EXPECT_NE(again->out().find("3 intact, 1 damaged, 0 missing."), std::string::npos) << again->out();
    EXPECT_NE(again->out().find("old copy DCIM/flipped (2024-05-01 "), std::string::npos) << again->out();
    EXPECT_EQ(test::read_file(flipped), files.at("DCIM/flipped.jpg"));
}

}  // namespace
}  // namespace drisk

namespace drisk {
namespace {

// The running service checks its own folder: its store's index learns the
// damage at once, so the phone's very next check asks for the file again.
TEST_F(ProgramTest, VerifyGoesThroughTheRunningServiceWhoseCheckThenAsksForTheDamagedFile) {
    // The phone stays connected through the whole test. The same session that stored the file
    // later asks about it, so the service has to notice the damage without a restart or a new
    // login.
    auto service = start_console();
    const fs::path backups = home / "DriskBackups";
    constexpr std::int64_t T1 = 1714571110000;
    const std::string content = "the content that a failing disk flips";
    client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), "Pixel");
    ASSERT_EQ(phone.put_bytes("DCIM/a.jpg", content, T1).status, client::PutStatus::stored_new);
    const fs::path stored = backups / "Pixel" / "DCIM" / "a.jpg";
    // One byte flipped with the times kept, as a failing disk does.
    std::string bytes = test::read_file(stored);
    // Flips one bit of the fourth character, which turns the blank after "the" into an exclamation
    // mark. As the size is unchanged and the times are restored below, just reading the content
    // can reveal it.
    bytes[3] ^= 0x01;
    struct stat st {};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    test::write_file(stored, bytes);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, stored.c_str(), times, 0), 0);

    // No --dir is given: the command finds the running service through the control socket and has
    // it do the check. The report still comes back to this process as JSON, together with the exit
    // status for damage.
    auto verify = start({"--verify", "--json"});
    ASSERT_EQ(verify->wait_exit(20s), EXIT_DAMAGE_FOUND) << verify->out() << verify->err();
    const auto report = nlohmann::json::parse(verify->out());
    EXPECT_EQ(report["files"], 1);
    EXPECT_EQ(report["damaged"], 1);
    ASSERT_EQ(report["findings"].size(), 1u);
    EXPECT_EQ(report["findings"][0]["path"], "DCIM/a.jpg");
    // Said by the service, in its log, not only to the asking process.
    EXPECT_TRUE(service->wait_for_output("as asked on the control socket")) << service->out();
    EXPECT_TRUE(service->wait_for_output("Pixel/DCIM/a.jpg (stored ")) << service->out();
    // Offers the file with its original size and time. Before the damage was found, these matched
    // what the service had stored; the answer "yes" shows that the result of the check has reached
    // the index it uses for phones.
    EXPECT_EQ(phone.check({{"DCIM/a.jpg", static_cast<std::int64_t>(content.size()), T1}}),
              (std::vector<client::Need>{client::Need::yes}));
    phone.end();

    // A phone without a folder is refused before anything is read.
    auto unknown = start({"--verify", "Nokia"});
    EXPECT_EQ(unknown->wait_exit(10s), 1);
    EXPECT_NE(unknown->err().find("No phone named Nokia has a folder in"), std::string::npos) << unknown->err();
}

}  // namespace
}  // namespace drisk

namespace drisk {
namespace {

// Old copies thinned by the settings (here by their cap) are forgotten by
// the digest index, through the running service's own index when it fills
// the folder: the next full check finds nothing missing, and --status says
// all is well.
TEST_F(ProgramTest, CopiesThinnedBySettingsAreForgottenSoNoCheckCallsThemMissing) {
    constexpr std::int64_t T1 = 1714571110000;
    const fs::path versions = home / "DriskBackups" / ".previous-versions" / "Pixel" / "DCIM";
    // The same steps run twice, once with the service up while the old copies are thinned and once
    // after it has stopped. Both must leave the digest index without an entry for the removed
    // copy.
    for (const bool service_runs : {true, false}) {
        SCOPED_TRACE(service_runs ? "through the running service" : "with no service");
        // A name of its own for each round, so that the first upload is new in the second round
        // too; a.jpg is already in the folder by then.
        const std::string name = service_runs ? "a.jpg" : "b.jpg";
        auto service = start_console();
        {
            client::PhoneClient phone("127.0.0.1", port, settings()["code"].get<std::string>(), "Pixel");
            // Two uploads of one path, the second with other content and a time one second later.
            // That moves the first aside as an old copy; its text has 17 characters, the 17 B that
            // pruning must report as freed.
            ASSERT_EQ(phone.put_bytes("DCIM/" + name, "the first content", T1).status, client::PutStatus::stored_new);
            ASSERT_EQ(phone.put_bytes("DCIM/" + name, "the second content", T1 + 1000).status,
                      client::PutStatus::changed);
            phone.end();
        }
        ASSERT_TRUE(service->wait_for_output("Pixel: backup done in ")) << service->out();
        if (!service_runs) {
            service->signal(SIGINT);
            ASSERT_EQ(service->wait_exit(), 0);
        }
        // Makes sure that there is an old copy to remove; otherwise the later checks could pass
        // with nothing having happened.
        ASSERT_FALSE(fs::is_empty(versions));
        auto cfg = settings();
        cfg["previous_versions_max_gb"] = 1e-9;  // a byte: every old copy goes
        // The settings file is rewritten while the service may be running. The word "settings"
        // given to --prune-versions below stands where the other tests have a number of days, and
        // makes the command go by the cap just saved.
        test::write_file(config, cfg.dump(2));

        auto prune = start({"--prune-versions", "settings"});
        ASSERT_EQ(prune->wait_exit(20s), 0) << prune->out() << prune->err();
        EXPECT_NE(prune->out().find("Removed 1 old copy, 17 B freed."), std::string::npos) << prune->out();
        EXPECT_EQ(prune->err(), "");
        EXPECT_FALSE(fs::exists(versions));
        if (service_runs) {
            // Printed by the service and not by the command, so it shows that the running process
            // updated its own index.
            EXPECT_TRUE(service->wait_for_output("The digest index forgot 1 old copy removed, as asked on the control "
                                                 "socket."))
                << service->out();
        }

        auto verify = start({"--verify", "--json"});
        // Status 0 means that nothing is damaged or missing. An index that still listed the
        // removed copy would look for it here and report it as missing.
        ASSERT_EQ(verify->wait_exit(20s), 0) << verify->out() << verify->err();
        const auto report = nlohmann::json::parse(verify->out());
        EXPECT_EQ(report["missing"], 0);
        EXPECT_EQ(report["findings"].size(), 0u);
        auto status = start({"--status"});
        EXPECT_EQ(status->wait_exit(10s), 0) << status->out() << status->err();

        // In the other round the service was already stopped and waited for before the pruning, so
        // there is nothing left to signal.
        if (service_runs) {
            service->signal(SIGINT);
            EXPECT_EQ(service->wait_exit(), 0);
        }
        // Takes the cap out again before the next round, so that its server starts without it and
        // the old copy is still there when the test looks for it.
        cfg.erase("previous_versions_max_gb");
        test::write_file(config, cfg.dump(2));
    }
}

}  // namespace
}  // namespace drisk
