// A settings file that cannot be used is moved aside with its bytes intact
// before the defaults replace it, and a save is durable: the new file is on
// the disk before it takes the old one's name.
#include "core/settings/settings.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <cstring>

namespace drisk {
namespace {
namespace fs = std::filesystem;

// Used as both uid and gid of the child, and as the owner of the settings folder where the child
// must be able to rename files.
constexpr uid_t OTHER_ID = 65534;  // "nobody" on Debian and Fedora

// The object is the first level, so the loops add levels - 1 arrays: nested(3) gives {"deep":
// [[1]]}.
std::string nested(int levels) {
    std::string text = "{\"deep\": ";
    for (int i = 1; i < levels; ++i) text += "[";
    text += "1";
    for (int i = 1; i < levels; ++i) text += "]";
    return text + "}";
}

// A final newline adds no empty line: "a\nb\n" gives two lines, which is what the checks for
// exactly two lines count on.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Matching by prefix finds both the plain ".broken" name and those with a time stamp. Sorted
// because a directory is listed in no fixed order.
std::vector<fs::path> set_aside_files() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(config_dir())) {
        if (e.path().filename().string().rfind("config.json.broken", 0) == 0) found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// `status` holds the exit code when `exited` is true, and otherwise the signal number negated, so
// that the tests can print -status as the signal.
struct ChildResult {
    bool exited = false;  // false: killed by a signal (or by the time limit)
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `body` in a forked child, as the user and group OTHER_ID when
// `as_other_user`, with its standard output and error captured. A crash in
// the child (a stack overflow, say) is seen here as a signal instead of
// ending the whole test program. Killed after 60 s.
ChildResult run_in_child(const std::function<void()>& body, bool as_other_user) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Text still buffered at the fork would be copied into the child, which would flush it into
    // the captured output.
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // The order matters: groups can be changed only while the process still has root's rights,
        // so setuid comes last. The exit code 77 tells the caller that the switch failed, which it
        // turns into a skipped test.
        if (as_other_user && (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_ID) != 0 || ::setuid(OTHER_ID) != 0))
            ::_exit(77);
        int status = 0;
        // An exception must not leave the child's branch: it would unwind into the test framework,
        // and the forked copy would carry on with the remaining tests.
        try {
            body();
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
            status = 1;
        }
        // _exit flushes no streams and runs no exit handlers, which belong to the parent, so the
        // output has to be flushed by hand.
        std::cout.flush();
        std::cerr.flush();
        ::_exit(status);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    // Both pipes are drained side by side, as a child blocked on one full pipe would never finish
    // the other. End of file arrives only because the parent closed its own write ends above. Each
    // poll waits at most a second, so the deadline is noticed even when the child is silent.
    while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe takes no further part, and
                // the clean-up after the loop doesn't close it again.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    // A pipe still open here means that the time ran out or poll failed. Without the kill, waitpid
    // could wait forever for a child that hangs.
    if (open_pipes > 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

// What start-up does with the file: load it, then save what it got. The
// code that the program would use is printed.
void load_and_save() {
    // An exception from either call leaves before the print, so empty output means that the
    // program never went on with a code.
    const Settings cfg = load_config();
    save_config(cfg);
    std::cout << cfg["code"].get<std::string>() << std::flush;
}

// Gives each test an empty settings folder. All tests share one path in one process, so the wipe
// in SetUp is what keeps them apart.
class SettingsRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        // A mismatch returns from SetUp before remove_all runs, so the folder deleted is the one
        // under XDG_CONFIG_HOME and no other.
        ASSERT_EQ(config_dir(), fs::path(std::getenv("XDG_CONFIG_HOME")) / "drisk-server");
        fs::remove_all(config_dir());
        fs::create_directories(config_dir());
    }
    void TearDown() override {
        // The folders above the settings were opened up for another user.
        ::chmod(std::getenv("HOME"), 0700);
    }

    // Lets OTHER_ID reach the settings folder, and, when `owns_folder`,
    // create and rename files in it. The settings file stays root's own.
    static void open_up_for_other_user(bool owns_folder) {
        // 0711 lets other users pass through a folder without listing it, which is all that is
        // needed to reach a known path below it.
        ASSERT_EQ(::chmod(std::getenv("HOME"), 0711), 0);
        ASSERT_EQ(::chmod(std::getenv("XDG_CONFIG_HOME"), 0711), 0);
        // Renaming and creating depend on the folder's permissions, not the file's: as the
        // folder's owner, the child can move aside a file that it can't read.
        if (owns_folder) {
            ASSERT_EQ(::chown(config_dir().c_str(), OTHER_ID, OTHER_ID), 0);
        }
    }
};

// One kind of bad file. `name` also becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct Unusable {
    const char* name;
    std::string bytes;
    const char* reason;  // part of the text in parentheses
    bool unreadable;     // no read permission for the program's user
};

// The test framework finds this by argument-dependent lookup and prints the short name instead of
// the struct's raw bytes.
void PrintTo(const Unusable& u, std::ostream* os) { *os << u.name; }

// WithParamInterface rather than TestWithParam, which would bring in a second ::testing::Test base
// beside the one from SettingsRecovery.
class UnusableFile : public SettingsRecovery, public ::testing::WithParamInterface<Unusable> {};

// Runs load and save in a child, then checks the two lines on standard error, the bytes set aside
// and the new file. The child is what lets the test survive a stack overflow and read as another
// user.
TEST_P(UnusableFile, IsReportedKeptAsItWasAndReplacedByDefaults) {
    const Unusable& c = GetParam();
    test::write_file(config_path(), c.bytes);
    ASSERT_EQ(::chmod(config_path().c_str(), 0600), 0);
    bool other_user = false;
    if (c.unreadable) {
        if (::geteuid() == 0) {
            // Root reads whatever the mode says: ask as another user.
            open_up_for_other_user(true);
            other_user = true;
        } else {
            // Without root's rights the mode bits bind even the owner, so mode 0 stops the read.
            // The rename still works, as it needs only the folder.
            ASSERT_EQ(::chmod(config_path().c_str(), 0), 0);
        }
    }

    const ChildResult child = run_in_child(load_and_save, other_user);
    // 77 counts as a failed switch only when one was asked for; otherwise it goes on to fail the
    // status check below.
    if (child.exited && child.status == 77 && other_user) GTEST_SKIP() << "cannot switch to uid " << OTHER_ID;
    ASSERT_TRUE(child.exited) << "ended by signal " << -child.status;
    ASSERT_EQ(child.status, 0) << child.err;

    const auto lines = lines_of(child.err);
    ASSERT_EQ(lines.size(), 2U) << child.err;
    const std::string prefix = "Could not read " + config_path().string() + " (";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0U) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    const std::string suffix = "); using defaults.";
    // The size is compared first: it keeps the subtraction from wrapping on a short line, and it
    // demands at least one character of reason between the parentheses.
    EXPECT_TRUE(lines[0].size() > prefix.size() + suffix.size() &&
                lines[0].compare(lines[0].size() - suffix.size(), suffix.size(), suffix) == 0)
        << lines[0];
    const fs::path kept = config_path().string() + ".broken";
    EXPECT_EQ(lines[1], "The old file is kept as " + kept.string() + ".");

    // The old bytes, exactly, under the new name; the defaults in their place.
    ASSERT_EQ(set_aside_files(), std::vector<fs::path>{kept});
    ::chmod(kept.c_str(), 0600);
    // A renamed file keeps its mode, so the "unreadable" one could still be at 0; the chmod above
    // makes it readable for this comparison.
    EXPECT_EQ(test::read_file(kept), c.bytes);
    const Settings now = Settings::parse(test::read_file(config_path()));
    // Seven is the number of default keys: nothing from the broken file is merged in.
    EXPECT_EQ(now.size(), 7U);
    EXPECT_EQ(now["port"], 48620);
    EXPECT_EQ(now["code"], child.out) << "the file holds the code that the program went on with";
    EXPECT_FALSE(fs::exists(config_path().string() + ".tmp"));
}

// An empty file is a parse error too, not a first start. one_level_too_deep is the nearest
// neighbour of the depth that the next test reads without complaint. With 150000 levels, code that
// recursed once per level could overrun the stack, which the test would report as a signal.
INSTANTIATE_TEST_SUITE_P(
    Files, UnusableFile,
    ::testing::Values(Unusable{"truncated", "{\"port\": 5", "parse error", false},
                      Unusable{"truncated_mid_text", "{\"code\": \"ABCD-EF", "parse error", false},
                      Unusable{"not_json", "port = 48620\n", "parse error", false},
                      Unusable{"empty", "", "parse error", false},
                      Unusable{"invalid_utf8", "{\"name\": \"\xFF\"}", "parse error", false},
                      Unusable{"array", "[1, 2]", "does not hold a JSON object", false},
                      Unusable{"text", "\"text\"", "does not hold a JSON object", false},
                      Unusable{"one_level_too_deep", nested(MAX_SETTINGS_DEPTH + 1), "nested deeper than 64 levels",
                               false},
                      Unusable{"very_deep", nested(150000), "nested deeper than 64 levels", false},
                      Unusable{"unreadable", "{\"code\": \"WXYZ-2345-6789\"}", "Permission denied", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Starting from default_config() leaves the load no key to fill in, so the second save has to give
// the same bytes as the first.
TEST_F(SettingsRecovery, NestingUpToTheLimitIsReadAndSavedBackUnchanged) {
    const Settings deep = Settings::parse(nested(MAX_SETTINGS_DEPTH));
    Settings cfg = default_config();
    // The value keeps its depth, as it hangs directly below the root in both objects.
    cfg["deep"] = deep["deep"];
    save_config(cfg);
    const std::string before = test::read_file(config_path());

    ::testing::internal::CaptureStderr();
    const Settings loaded = load_config();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(loaded["deep"], deep["deep"]);
    save_config(loaded);
    EXPECT_EQ(test::read_file(config_path()), before);
    EXPECT_TRUE(set_aside_files().empty());
}

// Only load_config runs here, without a save, so each round ends with no config.json and one more
// file set aside.
TEST_F(SettingsRecovery, EarlierSetAsideFilesAreNeverReplaced) {
    // The optional last group is a counter: the second and third round can fall within the same
    // second and would otherwise get the same stamp.
    const std::regex stamped(R"(config\.json\.broken-\d{4}-\d\d-\d\d-\d{6}(-\d+)?)");
    std::map<fs::path, std::string> kept;
    for (const std::string bytes : {"{first", "{second", "{third"}) {
        SCOPED_TRACE(bytes);
        test::write_file(config_path(), bytes);
        ::testing::internal::CaptureStderr();
        load_config();
        const auto lines = lines_of(::testing::internal::GetCapturedStderr());
        ASSERT_EQ(lines.size(), 2U);
        const auto files = set_aside_files();
        ASSERT_EQ(files.size(), kept.size() + 1);
        fs::path added;
        for (const auto& f : files) {
            // One file more than before was found, so the name not yet in `kept` is the one that
            // this round added.
            if (!kept.count(f)) added = f;
        }
        ASSERT_FALSE(added.empty());
        EXPECT_EQ(lines[1], "The old file is kept as " + added.string() + ".");
        if (kept.empty()) {
            EXPECT_EQ(added.filename(), "config.json.broken");
        } else {
            EXPECT_TRUE(std::regex_match(added.filename().string(), stamped)) << added;
        }
        EXPECT_FALSE(fs::exists(config_path())) << "nothing written yet";
        kept[added] = bytes;
        // Earlier files are read again in each round, so a rename that replaced one of them would
        // show in its bytes.
        for (const auto& [path, content] : kept) EXPECT_EQ(test::read_file(path), content) << path;
    }
}

// When the file can be neither read nor moved, writing the defaults would
// lose the access code in it: the program stops instead.
TEST_F(SettingsRecovery, FileThatCannotBeMovedAsideIsLeftAloneAndNothingIsWritten) {
    const std::string bytes = "{\"code\": \"WXYZ-2345-6789\"}";
    test::write_file(config_path(), bytes);
    ASSERT_EQ(::chmod(config_path().c_str(), 0600), 0);
    bool other_user = false;
    if (::geteuid() == 0) {
        // With false the folder stays root's own: the child can reach the file, but neither read
        // it nor rename it.
        open_up_for_other_user(false);
        other_user = true;
    } else {
        ASSERT_EQ(::chmod(config_path().c_str(), 0), 0);
        // 0500 still lets the owner reach the file but takes away the write permission on the
        // folder that a rename needs. The load must therefore fail twice, once at reading and once
        // at moving.
        ASSERT_EQ(::chmod(config_dir().c_str(), 0500), 0);
    }
    const ChildResult child = run_in_child(load_and_save, other_user);
    ::chmod(config_dir().c_str(), 0700);
    ::chmod(config_path().c_str(), 0600);
    // Comes after the two chmods, so that no early return leaves behind a folder that the next
    // SetUp can't empty.
    if (child.exited && child.status == 77 && other_user) GTEST_SKIP() << "cannot switch to uid " << OTHER_ID;
    ASSERT_TRUE(child.exited) << "ended by signal " << -child.status;
    // Status 1 comes from the catch block in run_in_child: load_config threw, save_config never
    // ran, and the exception's text is all there is on standard error.
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, "Could not read " + config_path().string() +
                             " (Permission denied), nor move it aside (Permission denied); it is left as it is.\n");
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(test::read_file(config_path()), bytes);
    EXPECT_TRUE(set_aside_files().empty());
    EXPECT_FALSE(fs::exists(config_path().string() + ".tmp"));
}

// --- Durable saving -------------------------------------------------------

struct Call {
    // A label given by CallLog, such as "open" or "rename", not the name of the wrapped method.
    std::string name;
    fs::path path;  // the file or folder that the call acted on
};

// Wraps the real calls so that each one is noted, with the path of its
// descriptor, before it runs; `fail` may make one of them fail instead.
class CallLog : public EnvWrapper {
public:
    CallLog() : EnvWrapper(Env::system()) {}
    // In the order they were made, including those that were made to fail.
    std::vector<Call> calls;
    std::function<int(const Call&)> fail;  // an errno value, or 0 to run the call

    // The path is remembered under the new descriptor, because later calls carry only the number.
    // It is noted as given, without regard to `dir`, so the tests' comparisons need full paths
    // here. `return errno = err, -1` sets errno first and then returns -1, just as a failing
    // system call does.
    int openat(int dir, const char* path, int flags, mode_t mode) override {
        if (int err = note("open", path)) return errno = err, -1;
        const int fd = EnvWrapper::openat(dir, path, flags, mode);
        if (fd >= 0) paths_[fd] = path;
        return fd;
    }
    int fchmod(int fd, mode_t mode) override {
        if (int err = note("fchmod", paths_[fd])) return errno = err, -1;
        return EnvWrapper::fchmod(fd, mode);
    }
    ssize_t write(int fd, const void* data, std::size_t size) override {
        if (int err = note("write", paths_[fd])) return errno = err, -1;
        return EnvWrapper::write(fd, data, size);
    }
    int fsync(int fd) override {
        if (int err = note("fsync", paths_[fd])) return errno = err, -1;
        return EnvWrapper::fsync(fd);
    }
    // The result of note is ignored, so a close can be logged but not made to fail. The entry is
    // dropped because the system may give the same number to the next file opened.
    int close(int fd) override {
        note("close", paths_[fd]);
        paths_.erase(fd);
        return EnvWrapper::close(fd);
    }
    // Noted under the new name only, so a fault aimed at the rename has to name config_path() and
    // not the temporary file.
    int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        if (int err = note("rename", to)) return errno = err, -1;
        return EnvWrapper::renameat(from_dir, from, to_dir, to, flags);
    }

    // Where the first call of `name` on `path` stands, or -1.
    int first(const std::string& name, const fs::path& path) const {
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].name == name && calls[i].path == path) return static_cast<int>(i);
        }
        return -1;
    }
    // i-- > 0 compares before it decrements, so the unsigned index stops after 0, and an empty log
    // skips the loop.
    int last(const std::string& name, const fs::path& path) const {
        for (size_t i = calls.size(); i-- > 0;) {
            if (calls[i].name == name && calls[i].path == path) return static_cast<int>(i);
        }
        return -1;
    }

private:
    std::map<int, fs::path> paths_;

    // Records the call before asking `fail`, which is how failed calls get into the list. A value
    // other than 0 tells the wrapper to leave the real call out.
    int note(const std::string& name, const fs::path& path) {
        calls.push_back({name, path});
        return fail ? fail(calls.back()) : 0;
    }
};

TEST_F(SettingsRecovery, SaveSyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
    CallLog log;
    save_config(default_config(), log);

    const fs::path tmp = config_path().string() + ".tmp";
    const int opened = log.first("open", tmp);
    const int last_write = log.last("write", tmp);
    const int file_sync = log.first("fsync", tmp);
    const int closed = log.first("close", tmp);
    const int renamed = log.first("rename", config_path());
    const int folder_opened = log.first("open", config_dir());
    const int folder_sync = log.first("fsync", config_dir());
    // A call that was never made has the index -1, which would pass the "less than" checks below,
    // so presence comes first. `closed` and `folder_opened` need no check of their own, as each
    // must exceed an index known to be at least 0.
    ASSERT_GE(opened, 0);
    ASSERT_GE(last_write, 0);
    ASSERT_GE(file_sync, 0) << "the file is synced";
    ASSERT_GE(renamed, 0);
    ASSERT_GE(folder_sync, 0) << "the folder is synced";
    EXPECT_LT(opened, last_write);
    EXPECT_LT(last_write, file_sync) << "every byte is written before the sync";
    EXPECT_LT(file_sync, closed);
    EXPECT_LT(closed, renamed) << "the file is whole on the disk before it takes the name";
    EXPECT_LT(renamed, folder_opened);
    EXPECT_LT(folder_opened, folder_sync) << "the rename itself is made durable";
    EXPECT_GE(log.first("close", config_dir()), 0) << "the folder is closed again";
    EXPECT_EQ(Settings::parse(test::read_file(config_path())).size(), 7U);
}

// The descriptor used for listing the folder is counted as well, so a result means something only
// when compared with another one.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

struct SaveFault {
    const char* name;
    // One of CallLog's labels. A label that matches nothing would let the save succeed, and the
    // test would end at its FAIL.
    const char* call;
    bool on_folder;     // the call on the settings folder, else on the file
    int err;
    bool old_file_kept;  // false: the new file is in place, but not known to be durable
};

void PrintTo(const SaveFault& f, std::ostream* os) { *os << f.name; }

class FailedSave : public SettingsRecovery, public ::testing::WithParamInterface<SaveFault> {};

TEST_P(FailedSave, ReachesTheCallerNamingThePathAndLeavesNoTemporaryFile) {
    const SaveFault& f = GetParam();
    const std::string old_bytes = "{\"code\": \"WXYZ-2345-6789\"}";
    test::write_file(config_path(), old_bytes);
    const fs::path tmp = config_path().string() + ".tmp";
    // Follows the way CallLog notes paths: a rename under its target, the other calls on the file
    // under the temporary name.
    const fs::path target = f.on_folder ? config_dir() : (std::string(f.call) == "rename" ? config_path() : tmp);

    CallLog log;
    // Both name and path must match, so with the folder's fsync as the target, the file's own
    // fsync still runs for real.
    log.fail = [&](const Call& c) { return c.name == f.call && c.path == target ? f.err : 0; };
    const size_t descriptors_before = open_descriptors();
    try {
        save_config(default_config(), log);
        FAIL() << "the save reported no failure";
    } catch (const std::runtime_error& e) {
        // The text is the system's message for the error, then ": " and the path that the failed
        // call acted on.
        EXPECT_EQ(std::string(e.what()), std::strerror(f.err) + std::string(": ") + target.string());
    }
    EXPECT_FALSE(fs::exists(tmp));
    if (f.old_file_kept) {
        EXPECT_EQ(test::read_file(config_path()), old_bytes);
    } else {
        // The fault struck after the rename, so the seven defaults already stand under the real
        // name even though the caller is told of a failure.
        EXPECT_EQ(Settings::parse(test::read_file(config_path())).size(), 7U);
    }
    EXPECT_EQ(open_descriptors(), descriptors_before) << "every descriptor is closed again";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedSave,
    ::testing::Values(SaveFault{"write_no_space", "write", false, ENOSPC, true},
                      SaveFault{"file_sync_io_error", "fsync", false, EIO, true},
                      SaveFault{"rename_refused", "rename", false, EACCES, true},
                      SaveFault{"folder_sync_io_error", "fsync", true, EIO, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace drisk
