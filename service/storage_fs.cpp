/*
 * Path-based file steps: creating folders, syncing them, renaming without replacing, and hashing.
 * An error that a step cannot work around goes to fail(), which throws it as a StorageError, and
 * the local Fd closes its descriptor as the exception passes. Hashing reads through a buffer of
 * the calling thread, so concurrent callers do not share memory.
 */
#include "storage_fs.h"

#include "errors.h"
#include "protocol.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace drisk {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err) { throw StorageError(os_error_text(err)); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void make_folders(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0777) == 0) return;
    if (errno == EEXIST) {
        // stat follows links, so a link to a folder counts as a folder; anything else by that name
        // is reported as ENOTDIR.
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        fail(ENOTDIR);
    }
    if (errno != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) fail(errno);
    // With only a present, a/b/c fails with ENOENT, the recursion makes a/b, and c is then made
    // below. EEXIST there means another caller made it meanwhile.
    make_folders(dir.parent_path());
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
}

void sync_folder(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail(errno);
    if (::fsync(fd.get()) != 0) fail(errno);
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // These three say the flag is not supported here; any other error is a real failure.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail(errno);
    // No RENAME_NOREPLACE here: a hard link also refuses to replace, atomically.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP) fail(errno);
    // Neither (e.g. FAT): test, then rename. Uploads of one path are
    // serialised by the server, so only a local user can race this.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) fail(errno);
    return true;
}

// Every call on one thread returns the same memory, so file_sha256 overwrites whatever its caller
// kept there.
char* thread_buffer() {
    thread_local std::unique_ptr<char[]> buf;
    if (!buf) buf = std::make_unique<char[]>(HASH_BLOCK > static_cast<std::size_t>(MAX_CHUNK) ? HASH_BLOCK : MAX_CHUNK);
    return buf.get();
}

Digest file_sha256(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) fail(errno);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 h;
    char* buf = thread_buffer();
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, HASH_BLOCK);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        h.update(buf, static_cast<std::size_t>(n));
    }
    return h.finish();
}

}  // namespace drisk
