#include "service/store/file_ops.h"

#include "service/errors.h"
#include "service/protocol.h"
#include "service/store/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace drisk {

void fail_storage(int err) { throw StorageError(os_error_text(err)); }

bool rename_no_replace(Env& env, int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (env.renameat(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail_storage(errno);
    // No RENAME_NOREPLACE here: a hard link also refuses to replace, atomically.
    if (env.linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
        env.unlinkat(from_dir, from.c_str(), 0);
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP) fail_storage(errno);
    // Neither (e.g. FAT): test, then rename. Placements of one path are
    // serialised by the store, so only a local user can race this.
    struct stat st {};
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (env.renameat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) fail_storage(errno);
    return true;
}

bool link_unnamed(Env& env, int fd, int dir, const std::string& to) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (env.linkat(AT_FDCWD, self, dir, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    fail_storage(errno);
}

Digest file_sha256(int dir, const std::string& name) {
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail_storage(errno);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail_storage(errno);
    // Only changed files are hashed, so the block lives only as long as the
    // hashing. A small file gets a block of its own size from the heap
    // rather than a large one mapped, faulted in and unmapped again; one more
    // byte lets a single read see the end.
    const std::size_t block = std::clamp<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096, HASH_BLOCK);
    const auto buf = std::make_unique_for_overwrite<char[]>(block);
    Sha256 h;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.get(), block);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_storage(errno);
        }
        if (n == 0) break;
        h.update(buf.get(), static_cast<std::size_t>(n));
    }
    return h.finish();
}

}  // namespace drisk
