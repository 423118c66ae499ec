// The backup folder's serving lock between real processes, on each file
// system a backup folder may live on, and against files planted at its name.
#include "service/errors.h"
#include "service/store/fd.h"
#include "service/store/serving_lock.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace drisk {
namespace {
namespace fs = std::filesystem;

// Begins with a space because it is appended straight to a command's last argument.
const std::string QUIET = " >/dev/null 2>&1";

// A file system mounted for one test, unmounted however the test ends.
class Mount {
public:
    // Empty when this machine cannot mount it; `why` then says so.
    static std::unique_ptr<Mount> make(const std::string& kind, const fs::path& base, std::string& why) {
        // Nothing is mounted here: the test's folder is used on whatever file system it already
        // sits, so this case runs without root, and the false keeps the destructor from unmounting
        // anything.
        if (kind == "ext4") return std::make_unique<Mount>(base, false);
        if (::geteuid() != 0) {
            why = "mounting " + kind + " needs root";
            return nullptr;
        }
        const fs::path at = base / "mnt";
        fs::create_directories(at);
        if (kind == "tmpfs") {
            if (std::system(("mount -t tmpfs drisk-test '" + at.string() + "'" + QUIET).c_str()) != 0) {
                why = "this machine cannot mount a tmpfs";
                return nullptr;
            }
            return std::make_unique<Mount>(at, true);
        }
        const fs::path image = base / "fat.img";
        // The image must have its size before it can be formatted; if truncate fails, the || skips
        // mkfs.vfat.
        if (std::system(("truncate -s 16M '" + image.string() + "'" + QUIET).c_str()) != 0 ||
            std::system(("mkfs.vfat '" + image.string() + "'" + QUIET).c_str()) != 0) {
            why = "mkfs.vfat is not installed";
            return nullptr;
        }
        // The kernel's own vfat where it has one, else the FUSE one.
        if (std::system(("mount -o loop '" + image.string() + "' '" + at.string() + "'" + QUIET).c_str()) != 0 &&
            std::system(("fusefat -o rw+ '" + image.string() + "' '" + at.string() + "'" + QUIET).c_str()) != 0) {
            why = "this machine can mount a FAT image neither with a loop device nor with fusefat";
            return nullptr;
        }
        // Built only once a mount has succeeded, so none of the early returns above leaves
        // something to unmount.
        return std::make_unique<Mount>(at, true);
    }
    Mount(fs::path at, bool mounted) : at_(std::move(at)), mounted_(mounted) {}
    ~Mount() {
        if (mounted_) (void)!std::system(("umount '" + at_.string() + "'" + QUIET).c_str());
    }
    const fs::path& at() const { return at_; }

private:
    fs::path at_;
    bool mounted_;
};

// A server of another process: holds the folder's lock until released.
class OtherProcess {
public:
    // Returns only after the child has sent one byte, 'y' with the lock held or 'n' if opening the
    // folder or taking the lock threw, so locked() is settled from then on. The child opens the
    // folder itself instead of using a descriptor of the parent's.
    explicit OtherProcess(const fs::path& folder) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        pid_ = ::fork();
        // Each side closes the pipe ends it does not use. The child's copy of release[1] matters
        // most: left open, it would keep the child's own read from ever seeing end of file. The
        // child leaves through _exit, so it never runs on into the rest of the tests.
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char ok = 'n';
            try {
                const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                const auto lock = ServingLock::take(dir.get(), folder, "/run/elsewhere/control");
                ok = 'y';
                (void)!::write(ready[1], &ok, 1);
                (void)!::read(release[0], &ok, 1);  // until the test lets go
            } catch (...) {
                (void)!::write(ready[1], &ok, 1);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Nothing is ever written to this end; closing it is the signal, as the child's read then
        // returns 0.
        release_ = release[1];
        char c = 0;
        // A child that dies before answering makes this read return 0 instead of blocking, because
        // the parent has already closed its own copy of the write end; locked_ is then false.
        locked_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~OtherProcess() { end(); }
    void end() {
        // The test may end the process early and the destructor calls this again, so -1 marks it
        // as done and the child is waited for once. Since waitpid returns after the child has
        // exited, a caller can try the lock right away.
        if (release_ < 0) return;
        ::close(release_);
        release_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

class ServingLockOn : public ::testing::TestWithParam<const char*> {};

// Goes through both kinds of second taker: one in another process is refused, while one in the
// same process shares the hold, which lasts until both handles are gone.
TEST_P(ServingLockOn, AnotherProcessIsRefusedWithItsHolderUntilTheHolderEnds) {
    test::TempDir base;
    std::string why;
    // Locals go in reverse order, so the mount must stay declared after base and before dir and
    // the locks: it is then unmounted after those are gone and before the folder holding its mount
    // point is removed.
    const auto mount = Mount::make(GetParam(), base.path(), why);
    if (!mount) GTEST_SKIP() << why;
    const fs::path folder = mount->at() / "DriskBackups";
    fs::create_directories(folder);
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);

    {
        OtherProcess other(folder);
        ASSERT_TRUE(other.locked());
        try {
            ServingLock::take(dir.get(), folder);
            ADD_FAILURE() << "a second process took the lock";
        } catch (const FolderBusyError& e) {
            // Neither value was passed to the take call above: the pid is the child's and the
            // contact is the text the child gave when it took the lock.
            EXPECT_EQ(e.holder.pid, other.pid());
            EXPECT_EQ(e.holder.contact, "/run/elsewhere/control");
            // The match stops after "of ", which leaves the rest of the message open.
            EXPECT_NE(std::string(e.what()).find("The backup folder " + folder.string() +
                                                 " is already served by Drisk Server (PID " +
                                                 std::to_string(other.pid()) + " of "),
                      std::string::npos)
                << e.what();
        }
        const auto seen = folder_server(folder);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->pid, other.pid());
        // Ended as a killed server ends: the kernel lets go for it.
        other.end();
    }
    auto mine = ServingLock::take(dir.get(), folder);
    auto shared = ServingLock::take(dir.get(), folder);  // a second server of this process
    ASSERT_TRUE(folder_server(folder).has_value());
    EXPECT_EQ(folder_server(folder)->pid, ::getpid());
    mine.reset();
    EXPECT_TRUE(folder_server(folder).has_value()) << "let go while another server of the process serves";
    shared.reset();
    EXPECT_FALSE(folder_server(folder).has_value());
    EXPECT_FALSE(fs::exists(folder / std::string(SERVING_LOCK_FILE))) << "left behind in the user's folder";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ServingLockOn, ::testing::Values("ext4", "tmpfs", "vfat"));

// Whatever sits at the lock's name and is not a plain file of ours with one
// name is replaced, never written through.
TEST(ServingLock, PlantedLinksAreReplacedAndTheFilesTheyLeadToKeptAsTheyWere) {
    test::TempDir base;
    const fs::path folder = base / "DriskBackups";
    fs::create_directories(folder);
    const fs::path target = base / "precious.txt";
    test::write_file(target, "keep me");
    const fs::path name = folder / std::string(SERVING_LOCK_FILE);
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        // Clears what the round before may have left, and does nothing when the name is free. A
        // link is removed itself, not the file it leads to.
        fs::remove(name);
        if (hard) fs::create_hard_link(target, name);
        else fs::create_symlink(target, name);
        {
            const auto lock = ServingLock::take(dir.get(), folder);
            // symlink_status looks at the name itself; a check that follows links would also pass
            // with the planted symbolic link still there. The count below does the same for the
            // hard link, which would show 2: this name and precious.txt.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
            EXPECT_EQ(fs::hard_link_count(name), 1U);
        }
        // Read after the lock is gone, so a write on release would show up as well as one on
        // taking.
        EXPECT_EQ(test::read_file(target), "keep me");
    }
}

}  // namespace
}  // namespace drisk
