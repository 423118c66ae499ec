// drisk-send as a program, against a real server on loopback: what lands in
// the backup folder, what it says, and its exit status.
#include "relay.h"
#include "send_process.h"
#include "test_support.h"
#include "client/tree_walk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <random>
#include <regex>
#include <sstream>

namespace drisk::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t LOCAL_MTIME_MS = 1700000000123;  // a time with milliseconds
constexpr uid_t NOBODY = 65534;

// Splits the time for utimensat: 1700000000123 becomes 1700000000 s and 123000000 ns. UTIME_OMIT
// leaves the access time alone, and a symlink would be stamped itself, not its target.
void set_mtime_ms(const fs::path& p, std::int64_t ms) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ms / 1000), (ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::int64_t mtime_ms(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return client::mtime_ms_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The same seed gives the same bytes on each run, so a failure can be repeated; different seeds
// keep the files of one test from being equal.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The counts of the --quiet line "new=1 changed=0 ...".
std::map<std::string, long long> counts(const std::string& out) {
    std::map<std::string, long long> m;
    std::istringstream in(out);
    std::string field;
    while (in >> field) {
        // Words without '=' are skipped. A count that is missing from the line reads as 0 when the
        // caller looks it up with [].
        const auto eq = field.find('=');
        if (eq != std::string::npos) m[field.substr(0, eq)] = std::stoll(field.substr(eq + 1));
    }
    return m;
}

// Finds uploads that were begun and not finished, by the server's temporary names, at any depth.
// The folder must exist, or the iterator throws.
std::vector<fs::path> temp_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with(".drisk-") && n.ends_with(".part")) out.push_back(e.path());
    }
    return out;
}

// Each test gets a fresh fixture, so it has its own server, its own source folder and an empty
// backup. Tests put() files below src_, run the program with send(), and then compare dev(), the
// folder of the device named Laptop, with what they wrote.
class SendTest : public ::testing::Test {
protected:
    // drisk-send with --server and --name set, the code in DRISK_CODE.
    ProcessResult send(std::vector<std::string> args, int port = 0, const std::string& code = "",
                       std::optional<uid_t> as_user = std::nullopt) {
        // Port 0 stands for the fixture's own server; tests with a relay pass the relay's port.
        // The options go in front, so the folders in args stay last.
        args.insert(args.begin(), {"--server", "127.0.0.1:" + std::to_string(port != 0 ? port : srv_.port()),
                                   "--name", "Laptop"});
        // This one variable is the program's whole environment, so settings of the machine running
        // the test cannot reach it. An empty code means the server's real one.
        return run_process(program_, args, {"DRISK_CODE=" + (code.empty() ? srv_.code() : code)}, as_user);
    }

    fs::path put(const std::string& rel, const std::string& content, std::int64_t ms = LOCAL_MTIME_MS) {
        write_file(src_ / rel, content);
        // The time is set after the content, since writing the file would move it again.
        set_mtime_ms(src_ / rel, ms);
        return src_ / rel;
    }

    fs::path dev() const { return srv_.backup_dir() / "Laptop"; }

    RunningServer srv_;
    TempDir src_;
    // A member and not a constant, because the test for unreadable files points it at a copy that
    // another user can run.
    std::string program_ = DRISK_SEND_BINARY;
};

TEST_F(SendTest, NestedTreeLandsUnderTheFolderNameAndAnUnchangedRerunSendsNothing) {
    const std::map<std::string, std::string> files = {
        {"Pictures/a.jpg", "aaa"},
        {"Pictures/zero.bin", ""},
        {"Pictures/2024/b.jpg", random_bytes(70000, 1)},
        {"Pictures/2024/May/c.jpg", random_bytes(3 * 1048576 + 5, 2)},  // several chunks
        {"Pictures/.thumbnails/d.jpg", "ddd"},
    };
    // Adds up to 3 + 0 + 70000 + 3145733 + 3 = 3215739, the figure the summary line must show.
    std::int64_t bytes = 0;
    for (const auto& [rel, content] : files) {
        put(rel, content);
        bytes += static_cast<std::int64_t>(content.size());
    }
    // An empty folder, a symlink and a pipe sit among the files. None of them may change the
    // counts: five files are new and five are checked.
    fs::create_directories(src_ / "Pictures" / "empty");
    fs::create_symlink("a.jpg", src_ / "Pictures" / "link.jpg");
    ASSERT_EQ(::mkfifo((src_ / "Pictures" / "pipe").c_str(), 0644), 0);

    // A trailing slash does not change the folder's name.
    const auto first = send({"-q", (src_ / "Pictures").string() + "/"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(first.out, "new=5 changed=0 same=0 failed=0 bytes=" + std::to_string(bytes) + " checked=5\n");
    for (const auto& [rel, content] : files) {
        EXPECT_EQ(read_file(dev() / rel), content) << rel;
        EXPECT_EQ(mtime_ms(dev() / rel), LOCAL_MTIME_MS) << rel;
    }
    // symlink_status looks at the entry itself; plain exists() would follow a link and miss one
    // whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dev() / "Pictures" / "link.jpg")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dev() / "Pictures" / "pipe")));
    // So little work goes over one connection, whatever --jobs allows.
    EXPECT_EQ(srv_.log().count("Laptop connected from"), 1u);

    const auto again = send({"-q", (src_ / "Pictures").string()});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    // Files the server already holds show up in checked only; same stays 0, as nothing was
    // uploaded for them.
    EXPECT_EQ(again.out, "new=0 changed=0 same=0 failed=0 bytes=0 checked=5\n");
    // The server logs in its own time, so the test waits for the line of the second run. The count
    // after it then covers both runs and must still be the five files of the first.
    ASSERT_TRUE(srv_.log().wait_for("Laptop: done. 0 new, 0 changed, 0 identical, 0 failed, 0 B received (5 files"));
    EXPECT_EQ(srv_.log().count("+ Laptop/"), files.size());
}

TEST_F(SendTest, ChangedFileReplacesTheStoredOneAndTheOldCopyIsKept) {
    put("Notes/todo.txt", "old list");
    put("Notes/keep.txt", "unchanged");
    ASSERT_EQ(send({"-q", (src_ / "Notes").string()}).status, 0);

    // Both the size (8 to 9 bytes) and the time (one minute later) differ from the stored file,
    // while keep.txt keeps both and must not be sent again.
    put("Notes/todo.txt", "new list!", LOCAL_MTIME_MS + 60000);
    // Runs without -q, as the lines for single files are checked here.
    const auto r = send({(src_ / "Notes").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("~ Notes/todo.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 new, 1 changed, 0 identical, 0 failed"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dev() / "Notes" / "todo.txt"), "new list!");

    std::vector<std::string> kept;
    for (const auto& e : fs::recursive_directory_iterator(srv_.backup_dir() / ".previous-versions")) {
        if (e.is_regular_file()) kept.push_back(read_file(e.path()));
    }
    // Comparing the whole list also proves that keep.txt left no old copy behind.
    EXPECT_EQ(kept, std::vector<std::string>{"old list"});
}

TEST_F(SendTest, UnreadableFileIsListedWithItsReasonAndTheOthersAreStored) {
    put("Docs/ok.txt", "fine");
    const fs::path secret = put("Docs/secret.txt", "hidden");
    ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
    // Root reads anything; run the sender as an unprivileged user instead,
    // from a copy that this user can reach, on files it may read.
    std::optional<uid_t> as_user;
    // Declared outside the block below so that the copy lives until send() has run it.
    std::optional<ProgramCopy> copy;
    if (::geteuid() == 0) {
        as_user = NOBODY;
        copy.emplace(DRISK_SEND_BINARY);
        program_ = copy->path().string();
        // The other user must be able to list the folder and read ok.txt whatever the umask was;
        // secret.txt stays at mode 0.
        ASSERT_EQ(::chmod((src_ / "Docs").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((src_ / "Docs" / "ok.txt").c_str(), 0644), 0);
        // Asked before the run, so that a closed folder on the way to the program or the file
        // skips the test instead of looking like a failure of the sender.
        for (const auto& [path, mode] : {std::pair{copy->path(), X_OK}, std::pair{src_ / "Docs" / "ok.txt", R_OK}}) {
            const auto can = user_can_access(NOBODY, path, mode);
            if (!can) GTEST_SKIP() << "cannot switch to uid " << NOBODY << " here";
            if (!*can) GTEST_SKIP() << "uid " << NOBODY << " cannot reach " << path << " (a folder above it is closed)";
        }
    }

    const auto r = send({(src_ / "Docs").string()}, 0, "", as_user);
    if (r.could_not_switch_user) GTEST_SKIP() << "cannot run drisk-send as an unprivileged user here";
    // One unreadable file makes the status 1, although the rest of the backup went through.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Docs/secret.txt: cannot read it: Permission denied"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 new, 0 changed, 0 identical, 1 failed"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dev() / "Docs" / "ok.txt"), "fine");
    EXPECT_FALSE(fs::exists(dev() / "Docs" / "secret.txt"));
    EXPECT_TRUE(temp_files(srv_.backup_dir()).empty());
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(SendTest, WrongCodeIsRefusedWithStatusThreeAndNothingIsStored) {
    put("Docs/a.txt", "a");
    const auto r = send({(src_ / "Docs").string()}, 0, "ZZZZ-ZZZZ-ZZZZ");
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("The access code does not match this server."), std::string::npos) << r.err;
    // The address must be said exactly once: a message wrapped in a second one that repeats it
    // would give 2.
    EXPECT_EQ(occurrences(r.err, "127.0.0.1:" + std::to_string(srv_.port())), 1U) << r.err;
    // Not even the device's folder may be created for a sender with the wrong code.
    EXPECT_FALSE(fs::exists(dev()));
}

TEST_F(SendTest, NoServerListeningIsSaidOnceWithWhatToCheckAndStatusFour) {
    put("Docs/a.txt", "a");
    // A port with no listener, so the loopback connection is refused at once instead of timing
    // out.
    const int closed = free_port();
    const auto r = send({(src_ / "Docs").string()}, closed);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(occurrences(r.err, "127.0.0.1:" + std::to_string(closed)), 1U) << r.err;
    EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Is the server running? Is the port open in its firewall?"), std::string::npos) << r.err;
}

TEST_F(SendTest, EachWayOfNotGettingStartedHasItsExitStatus) {
    put("Docs/a.txt", "a");
    const int closed = free_port();
    // The arguments without the folder, which the loop adds, the exit status, and a piece of text
    // that standard error must contain.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;
    };
    const std::vector<Case> cases = {
        // The server refuses a device name that cleans to nothing.
        {{"--server", "127.0.0.1:" + std::to_string(srv_.port()), "--name", "..."}, 3, "Give one with --name NAME."},
        // Nothing answers the discovery request.
        {{"--discover", "--discover-to", "127.0.0.1:" + std::to_string(closed)}, 4,
         "No Drisk Server answered the discovery request sent to 127.0.0.1:" + std::to_string(closed)},
        // A name that does not resolve.
        {{"--server", "no-such-host.invalid"}, 4, "Cannot reach the server at no-such-host.invalid:48620"},
        {{"--server", "127.0.0.1:0"}, 2, "not a port number"},
        {{"--bogus"}, 2, "--bogus"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back((src_ / "Docs").string());
        SCOPED_TRACE(::testing::PrintToString(args));
        // The code is the right one in each case, so only the arguments under test can stop the
        // run. send() is not used, as it would add its own --server and --name.
        const auto r = run_process(DRISK_SEND_BINARY, args, {"DRISK_CODE=" + srv_.code()});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    // No case got as far as an accepted session, not even the one that reached the server and had
    // its name refused.
    EXPECT_EQ(srv_.log().count("connected from"), 0u);
}

TEST_F(SendTest, ServerVanishingMidFileIsReportedAndLeavesNothingBehind) {
    put("Big/big.bin", random_bytes(8 * 1048576, 3));
    put("Big/small.txt", "small");
    Relay relay(srv_.port());
    // The cut falls after 3 of the 8 MiB, inside big.bin. With one job small.txt is still waiting
    // then, which makes the two files not sent.
    relay.cut_first_after(3 * 1048576);

    const auto r = send({"--jobs", "1", (src_ / "Big").string()}, relay.port());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("The connection to the server broke ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("): 2 files not sent. Run drisk-send again to send them."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 failed"), std::string::npos) << r.out;

    // The server notices the break in its own time; the backup folder is looked at only after it
    // has said so.
    ASSERT_TRUE(srv_.log().wait_for("Laptop: connection ended early"));
    EXPECT_FALSE(fs::exists(dev() / "Big" / "big.bin"));
    EXPECT_TRUE(temp_files(srv_.backup_dir()).empty());
}

// Hundreds of files on eight connections when the server dies: one line
// says so with the count, not one line per file that was not sent.
TEST_F(SendTest, ServerDyingMidBackupIsOneLineWithTheCountNotSent) {
    constexpr int FILES = 240;
    for (int i = 0; i < FILES; ++i) put("Many/f" + std::to_string(i) + ".bin", random_bytes(20000, 100 + i));
    Relay relay(srv_.port());
    // The files come to 240 * 20000 = 4800000 bytes, and the server dies after about a twelfth of
    // them, summed over the eight connections.
    relay.die_after(400000);

    const auto r = send({"--jobs", "8", (src_ / "Many").string()}, relay.port());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::int64_t stored = 0;
    std::int64_t about_it = 0;
    std::string line_of_it;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("+ Many/")) ++stored;
        // Counts each line that mentions the connection, so a second message in other words would
        // be caught too.
        if (line.find("connection") != std::string::npos) {
            ++about_it;
            line_of_it = line;
        }
    }
    EXPECT_EQ(about_it, 1) << r.out;
    const std::regex said(R"(The connection to the server broke \(.+\): (\d+) files not sent\. Run drisk-send again to send them\.)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line_of_it, m, said)) << line_of_it;
    // Every file is either listed as stored or part of the count: with 17 stored, the line must
    // say 223. A file lost from both, or counted twice, breaks the sum.
    EXPECT_EQ(stored + std::stoll(m[1]), FILES) << r.out;
    EXPECT_EQ(r.out.find("Not stored"), std::string::npos) << r.out;
}

// File names and the device name reach the terminal with their controls
// shown as escapes, never as cursor moves or line breaks.
TEST_F(SendTest, NamesAreShownWithTheirControlsEscaped) {
    // The hex escape ends at '[' because that is no hex digit; a letter from a to f right after
    // \x1b would become part of it.
    put("Docs/red\x1b[31m.txt", "r");
    put("Docs/line\nfeed.txt", "l");
    const auto r = run_process(program_,
                               {"--server", "127.0.0.1:" + std::to_string(srv_.port()), "--name", "Lap\x1b]0;top",
                                (src_ / "Docs").string()},
                               {"DRISK_CODE=" + srv_.code()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Output goes to a pipe here, so the program has no escape sequences of its own to write: one
    // found here came from a name.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" as Lap\\x1b]0;top.\n"), std::string::npos) << r.out;
    // The leading line break in the searched text proves that the entry starts its own line; the
    // doubled backslash stands for a single one in the output.
    EXPECT_NE(r.out.find("\n+ Docs/red\\x1b[31m.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n+ Docs/line\\nfeed.txt\n"), std::string::npos) << r.out;
}

TEST_F(SendTest, FileOfABrokenConnectionIsSentOnAnother) {
    // Every file is larger than the cut point, so the first connection breaks
    // inside whichever upload it takes first; enough files for two connections.
    constexpr int FILES = 16;
    for (int i = 0; i < FILES; ++i) put("Work/f" + std::to_string(i) + ".bin", random_bytes(100000, 10 + i));
    Relay relay(srv_.port());
    relay.cut_first_after(50000);

    const auto r = send({"-q", "--jobs", "2", (src_ / "Work").string()}, relay.port());
    // A broken connection alone is no failure as long as another one can take over its files.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // All 16 count as new, the interrupted one included, and it is counted once.
    EXPECT_EQ(counts(r.out)["new"], FILES) << r.out;
    EXPECT_GE(relay.connections(), 2);
    for (int i = 0; i < FILES; ++i) {
        const std::string rel = "Work/f" + std::to_string(i) + ".bin";
        EXPECT_EQ(read_file(dev() / rel), read_file(src_ / rel)) << rel;
    }
}

TEST_F(SendTest, FileChangingWhileItIsSentIsSaid) {
    // Large enough that the sender, held after 2 MiB, is still far from the last MiB when that
    // part is overwritten.
    const fs::path big = put("Logs/big.log", random_bytes(32 * 1048576, 4));
    Relay relay(srv_.port());
    relay.hold_after(2 * 1048576);
    // send() returns only when the program ends, so it runs on another thread. The future is
    // declared after the relay: on an early return its destructor waits for that thread while the
    // relay still exists.
    auto running = std::async(std::launch::async, [&] { return send({(src_ / "Logs").string()}, relay.port()); });

    // The sender is blocked in the middle of the file: change its end.
    ASSERT_TRUE(relay.wait_until_held(30s));
    {
        const int fd = ::open(big.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string tail(1048576, 'X');
        // Overwrites bytes 31 MiB to 32 MiB in place: the size stays the same, and the change
        // shows in the content and the modification time.
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 31 * 1048576), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    // Only after the write is complete, or the sender could read the tail before it changed.
    relay.resume();
    const auto r = running.get();
    // The file is stored all the same; the change is a remark and not a failure.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Logs/big.log changed while it was being sent"), std::string::npos) << r.out;
    EXPECT_EQ(fs::file_size(dev() / "Logs" / "big.log"), 32u * 1048576);
}

constexpr const char* STOPPING = "Stopping after the files being sent; press Ctrl+C again to stop at once.\n";
// Ends in 'K', which the tests use to tell that the progress line was cleared just before a
// message.
constexpr const char* CLEAR_LINE = "\r\033[K";

// Ctrl+C while a large file is on its way: the sender is held in the middle
// of it by the relay, so the signal arrives while that file is in flight.
class SendInterruptTest : public SendTest {
protected:
    void SetUp() override {
        // Sent first (the walk is sorted, one connection), and larger than
        // what the sender's socket can still take in once the relay holds.
        put("Big/a.bin", random_bytes(16 * 1048576, 5));
        put("Big/b.txt", "b");
        put("Big/c.txt", "c");
    }

    // A relay that holds the sender back once 2 MiB have passed.
    std::unique_ptr<Relay> holding_relay() {
        auto relay = std::make_unique<Relay>(srv_.port());
        // Set before the relay is handed out, so no sender can connect ahead of the limit.
        relay->hold_after(2 * 1048576);
        return relay;
    }

    std::unique_ptr<BackgroundProcess> start(const Relay& relay, bool terminal) {
        // Started in the background, since the tests send signals while it runs. One job keeps
        // b.txt and c.txt waiting behind a.bin.
        return std::make_unique<BackgroundProcess>(
            DRISK_SEND_BINARY,
            std::vector<std::string>{"--server", "127.0.0.1:" + std::to_string(relay.port()), "--name", "Laptop",
                                     "--jobs", "1", (src_ / "Big").string()},
            std::vector<std::string>{"DRISK_CODE=" + srv_.code()}, StartOptions{std::nullopt, terminal});
    }

    // One Ctrl+C while the file is held; the file may go on once the stop
    // has been said.
    ProcessResult stop_once(bool terminal) {
        // The relay is declared first and so destroyed last, after the process that talks through
        // it.
        const auto relay = holding_relay();
        auto p = start(*relay, terminal);
        // ADD_FAILURE and not ASSERT, which cannot be used in a function that returns a value. The
        // steps go on, so the program is still waited for.
        if (!relay->wait_until_held(30s)) ADD_FAILURE() << "the sender was never held";
        p->signal(SIGINT);
        if (!p->wait_for_output(STOPPING, 30s)) ADD_FAILURE() << "the stop was not said";
        // Resumed only once the notice is out; earlier, the file could finish before the program
        // had handled the signal.
        relay->resume();
        return p->wait();
    }
};


TEST_F(SendInterruptTest, FirstCtrlCStopsAfterTheFileInFlightAndSaysWhatWasDone) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "into a pipe");
        // The second round needs an empty device folder: with a.bin already stored, nothing large
        // would be sent and the relay would never hold.
        fs::remove_all(dev());
        const auto r = stop_once(terminal);

        // 130 is 128 plus SIGINT's number 2, the status a shell gives a program ended by Ctrl+C.
        EXPECT_EQ(r.status, 130) << r.out << r.err;
        EXPECT_EQ(read_file(dev() / "Big" / "a.bin"), read_file(src_ / "Big" / "a.bin"));
        EXPECT_FALSE(fs::exists(dev() / "Big" / "b.txt"));
        EXPECT_FALSE(fs::exists(dev() / "Big" / "c.txt"));
        // The summary so far, on a line of its own, with no failures.
        const auto summary = r.out.find("Stopped after ");
        ASSERT_NE(summary, std::string::npos) << r.out;
        // On a terminal the character before the summary is the end of the clearing sequence, in a
        // pipe it is the previous line's break.
        EXPECT_EQ(r.out[summary - 1], terminal ? 'K' : '\n') << "the progress line was not ended: " << r.out;
        EXPECT_NE(r.out.find("1 new, 0 changed, 0 identical, 0 failed", summary), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Stopped by Ctrl+C: 2 files found were not sent. Run drisk-send again", summary),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Not stored"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        // The connection was ended properly, not cut.
        EXPECT_TRUE(srv_.log().wait_for("Laptop: done. 1 new, 0 changed"));
    }
    // One finished session for each of the two rounds.
    EXPECT_EQ(srv_.log().count("Laptop: done. 1 new, 0 changed"), 2U);
    // Ended properly, yet the server knows the two files it asked for never
    // came: the backup is not complete, and the phone's health says so.
    EXPECT_TRUE(srv_.log().wait_for("Laptop: backup ended with 2 files not sent, after "));

    // With nothing behind the file in flight, nothing is left to send.
    fs::remove(src_ / "Big" / "b.txt");
    fs::remove(src_ / "Big" / "c.txt");
    // a.bin must be new again, so that it is sent and held as before.
    fs::remove_all(dev());
    const auto r = stop_once(false);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("\nStopped by Ctrl+C, but nothing was left to send.\n"), std::string::npos) << r.out;
    // Searched in the whole output: neither the notice nor the summary may speak of files left
    // behind.
    EXPECT_EQ(r.out.find("not sent"), std::string::npos) << r.out;
}

TEST_F(SendInterruptTest, SecondCtrlCStopsAtOnceOnACleanLine) {
    const auto relay = holding_relay();
    auto p = start(*relay, true);
    ASSERT_TRUE(relay->wait_until_held(30s));
    p->signal(SIGINT);
    ASSERT_TRUE(p->wait_for_output(STOPPING, 30s));
    p->signal(SIGINT);
    // The relay still holds the file back: only stopping at once ends it.
    const auto r = p->wait(30s);
    // If the second signal did not end it, wait() would kill the program after 30 s, and the
    // status would be -1.
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_EQ(r.err, "drisk-send: stopped by Ctrl+C.\n");
    // The progress line was drawn again after the notice, then cleared.
    const auto notice = r.out.find(STOPPING);
    ASSERT_NE(notice, std::string::npos);
    // The progress text is looked for after the notice only, as it was also drawn before the
    // signal.
    EXPECT_NE(r.out.find(" files ", notice), std::string::npos) << r.out;
    ASSERT_GE(r.out.size(), std::string(CLEAR_LINE).size());
    EXPECT_TRUE(r.out.ends_with(CLEAR_LINE)) << r.out;

    // While it holds, the relay does not read from the sender's side and so misses that it closed.
    // Once resumed it passes on what is left, reaches the end and closes the server's side.
    relay->resume();
    ASSERT_TRUE(srv_.log().wait_for("Laptop: connection ended early"));
    EXPECT_FALSE(fs::exists(dev() / "Big" / "a.bin"));
    EXPECT_TRUE(temp_files(srv_.backup_dir()).empty());
}

TEST_F(SendTest, ThousandsOfFilesAreCheckedInBatchesOverSeveralConnections) {
    // 5003 files, all but three already stored with the same size and time:
    // more than the protocol's 5000 per batch, so several batches, and only
    // the three missing ones are sent.
    constexpr int FILES = 5003;
    for (int i = 0; i < FILES; ++i) {
        // Spreads the files over 20 folders; f2007.txt, for example, lies in d7.
        const std::string rel = "Many/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
        put(rel, "x");
        // Leaves out 7, 2007 and 4007, the three files that are then sent. At one byte each they
        // give bytes=3.
        if (i % 2000 != 7) {
            write_file(dev() / rel, "x");
            // The stored copy needs the same time as the source, or the file would count as
            // changed.
            set_mtime_ms(dev() / rel, LOCAL_MTIME_MS);
        }
    }
    const auto r = send({"-q", "--jobs", "3", (src_ / "Many").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "new=3 changed=0 same=0 failed=0 bytes=3 checked=5003\n");
}

TEST_F(SendTest, DiscoveryFindsTheServer) {
    put("Docs/a.txt", "a");
    // No --server here: the address has to come from the answer to the discovery request, which
    // goes to loopback only.
    const auto r = run_process(DRISK_SEND_BINARY,
                               {"--discover", "--discover-to", "127.0.0.1:" + std::to_string(srv_.port()), "--name",
                                "Laptop", (src_ / "Docs").string()},
                               {"DRISK_CODE=" + srv_.code()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Found Test box at 127.0.0.1:" + std::to_string(srv_.port())), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dev() / "Docs" / "a.txt"), "a");
}

TEST_F(SendTest, UnusableFolderArgumentsAreUsageErrorsBeforeAnyConnection) {
    fs::create_directories(src_ / ".config");
    fs::create_directories(src_ / "one" / "Photos");
    fs::create_directories(src_ / "two" / "Photos");
    put("file.txt", "not a folder");
    // In turn: a folder whose name starts with a dot, two folders that would share one name in the
    // backup, a plain file, and a path that does not exist.
    const std::vector<std::vector<std::string>> cases = {
        {(src_ / ".config").string()},
        {(src_ / "one" / "Photos").string(), (src_ / "two" / "Photos").string()},
        {(src_ / "file.txt").string()},
        {(src_ / "missing").string()},
    };
    for (const auto& folders : cases) {
        const auto r = send(folders);
        // Status 2 is the one for usage errors, and the log checked after the loop shows that none
        // of these runs opened a session.
        EXPECT_EQ(r.status, 2) << folders.front() << r.err;
        EXPECT_NE(r.err.find("drisk-send: "), std::string::npos) << r.err;
    }
    EXPECT_EQ(srv_.log().count("connected from"), 0u);
}

TEST(SendProgram, HelpAndVersionNeedNoFolder) {
    // Runs with an empty environment and no server, so neither option may depend on a code or a
    // connection.
    const auto version = run_process(DRISK_SEND_BINARY, {"--version"}, {});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string("drisk-send ") + DRISK_PROJECT_VERSION + "\n");
    EXPECT_EQ(version.err, "");

    const auto help = run_process(DRISK_SEND_BINARY, {"--help"}, {});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    // The blank after N matters: it shows that the value's name stands alone, with nothing
    // attached to it.
    EXPECT_NE(help.out.find("--jobs N "), std::string::npos) << help.out;
    // Only the value's name: the parser's own notes stay out of it.
    for (const char* note : {"REQUIRED", "Excludes", "Needs", "INT", "TEXT", "[1 - 64]"})
        EXPECT_EQ(help.out.find(note), std::string::npos) << note << " in\n" << help.out;
}

TEST(SendFolderName, IsTheFolderOwnName) {
    TempDir dir;
    fs::create_directories(dir / "Pictures");
    // The same folder written with a trailing slash, a final dot and a detour through its parent;
    // all must give one name, or a rerun would store a second copy.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {dir / "Pictures", "Pictures"},
        {dir.path() / "Pictures/", "Pictures"},
        {dir.path() / "Pictures/.", "Pictures"},
        {dir.path() / "Pictures/../Pictures", "Pictures"},
    };
    for (const auto& [arg, name] : cases) EXPECT_EQ(client::top_name(arg), name) << arg;
    // The root has no name of its own to store files under, so it is refused with an exception.
    EXPECT_THROW(client::top_name("/"), client::FolderError);
}

}  // namespace
}  // namespace drisk::test
