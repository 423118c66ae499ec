#include "store/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <vector>

namespace drisk {
namespace {

constexpr std::size_t MAX_DEPTH = 256;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

struct Level {
    std::unique_ptr<DIR, DirCloser> dir;
    std::string prefix;  // relative path of this folder, with a trailing "/" (empty at the top)
};

unsigned char type_of(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_UNKNOWN;
}

}  // namespace

bool walk_tree(int dir, const TreeVisitor& visit) {
    const int first = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (first < 0) return false;
    std::vector<Level> stack;
    stack.push_back({std::unique_ptr<DIR, DirCloser>(::fdopendir(first)), ""});
    if (!stack.back().dir) {
        ::close(first);
        return false;
    }
    while (!stack.empty()) {
        DIR* d = stack.back().dir.get();
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            stack.pop_back();
            continue;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Most file systems give the type with the name: no status query.
        const unsigned char type = e->d_type != DT_UNKNOWN ? e->d_type : type_of(::dirfd(d), e->d_name);
        if (type == DT_UNKNOWN) continue;  // gone meanwhile, or unreadable
        std::string rel = stack.back().prefix + e->d_name;
        if (type == DT_DIR) {
            if (stack.size() >= MAX_DEPTH) continue;
            const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            std::unique_ptr<DIR, DirCloser> next(::fdopendir(sub));
            if (!next) {
                ::close(sub);
                continue;
            }
            stack.push_back({std::move(next), rel + "/"});
        } else {
            visit(rel, ::dirfd(d), e->d_name, type);
        }
    }
    return true;
}

}  // namespace drisk
