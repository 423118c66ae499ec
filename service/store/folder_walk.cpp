#include "service/store/folder_walk.h"

#include "service/store/path_rules.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace drisk {
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Follows the link `name` in `dir` and keeps the folder only if it lies in
// the backup folder. Judged on the opened folder, so whatever the link said
// when it was read does not matter.
FolderWalk follow_link(const RootFolder& root, int dir, const std::string& name) {
    FolderWalk out;
    Fd target(::openat(dir, name.c_str(), DIR_FLAGS));
    if (!target) {
        out.error = errno;
        return out;
    }
    const std::string real = real_path_of(target.get());
    if (real.empty() || !resolved_inside(real, root.real_path)) {
        out.outside = true;
        return out;
    }
    out.folder = std::move(target);
    return out;
}

// The whole way down in one call, refused by the kernel at any link, at
// any step out of the root and at any missing folder: then the caller walks
// step by step, which knows what to do about each. Resolution happens in
// the kernel, so nothing can be swapped in between two steps.
Fd open_beneath(int root, std::span<const std::string> parts) {
    static std::atomic<bool> unsupported{false};  // a kernel before 5.6, or a filter that hides the call
    if (unsupported.load(std::memory_order_relaxed)) return Fd();
    std::string path;
    for (const std::string& name : parts) {
        if (!path.empty()) path += '/';
        path += name;
    }
    open_how how{};
    how.flags = DIR_FLAGS;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    Fd fd(static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how)));
    if (!fd && errno == ENOSYS) unsupported.store(true, std::memory_order_relaxed);
    return fd;
}

}  // namespace

std::string real_path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string out(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link, out.data(), out.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= out.size() || out[0] != '/') return {};
    out.resize(static_cast<std::size_t>(n));
    // A folder removed while open reads "... (deleted)": not a place to store.
    if (out.ends_with(" (deleted)") && ::faccessat(fd, ".", F_OK, 0) != 0) return {};
    return out;
}

FolderId folder_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

int make_folder(int parent, const char* name, struct stat& made) {
    if (::mkdirat(parent, name, 0777) != 0) return errno;
    return ::fstatat(parent, name, &made, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

FolderWalk walk_folders(const RootFolder& root, std::span<const std::string> parts, WalkMode mode,
                        const FolderMaker& make) {
    FolderWalk out;
    if (!parts.empty()) {
        out.folder = open_beneath(root.fd.get(), parts);
        if (out.folder) return out;
    }
    Fd cur(::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!cur) {
        out.error = errno;
        return out;
    }
    for (std::size_t level = 0; level < parts.size(); ++level) {
        const std::string& name = parts[level];
        Fd next(::openat(cur.get(), name.c_str(), DIR_FLAGS | O_NOFOLLOW));
        if (!next && errno == ENOENT && mode == WalkMode::create) {
            struct stat made {};
            struct stat parent {};
            const int err = make(cur.get(), name.c_str(), made);
            if (err == 0) {
                if (::fstat(cur.get(), &parent) == 0) out.made.push_back({level, folder_id(made), folder_id(parent)});
            } else if (err != EEXIST) {
                out.error = err;
                return out;
            }
            next = Fd(::openat(cur.get(), name.c_str(), DIR_FLAGS | O_NOFOLLOW));
        }
        if (!next) {
            const int err = errno;
            struct stat st {};
            // O_NOFOLLOW refuses a link with ELOOP (or ENOTDIR with O_DIRECTORY).
            if ((err == ELOOP || err == ENOTDIR) && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                FolderWalk linked = follow_link(root, cur.get(), name);
                if (!linked.folder) {
                    linked.made = std::move(out.made);
                    return linked;
                }
                next = std::move(linked.folder);
            } else {
                out.error = err == ELOOP ? ENOTDIR : err;
                return out;
            }
        }
        cur = std::move(next);
    }
    out.folder = std::move(cur);
    return out;
}

void remove_made(Env& env, const RootFolder& root, std::span<const std::string> parts, const std::vector<MadeFolder>& made,
                 const RemoveFolder& remove_one) {
    if (made.empty() || made.back().level >= parts.size()) return;
    // The deepest one's parent, found again from the top; from there each
    // shallower one's parent is reached by going up, as every level between
    // two made folders is a real folder (a link cannot lie below a folder
    // that was just made).
    std::size_t level = made.back().level;
    FolderWalk walk = walk_folders(root, parts.first(level), WalkMode::look);
    if (!walk.folder) return;
    Fd cur = std::move(walk.folder);
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        while (level > it->level) {
            Fd up(env.openat(cur.get(), "..", DIR_FLAGS, 0));
            if (!up) return;
            cur = std::move(up);
            --level;
        }
        struct stat st {};
        if (::fstat(cur.get(), &st) != 0 || folder_id(st) != it->parent) return;
        if (!remove_one(cur.get(), parts[it->level], *it)) return;
    }
}

}  // namespace drisk
