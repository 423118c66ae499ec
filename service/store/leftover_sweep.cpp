#include "store/leftover_sweep.h"

#include "protocol.h"
#include "store/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

namespace drisk {
namespace {

// Each level holds one descriptor while it is read.
constexpr std::size_t MAX_DEPTH = 256;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

}  // namespace

bool is_temporary_name(std::string_view name) {
    constexpr std::size_t HEX = 12;
    if (name.size() != TEMP_PREFIX.size() + HEX + TEMP_SUFFIX.size()) return false;
    if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) return false;
    for (const char c : name.substr(TEMP_PREFIX.size(), HEX)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::size_t sweep_leftovers(int root, const std::function<bool(const std::string&)>& in_use) {
    std::size_t removed = 0;
    std::vector<Dir> stack;
    const int first = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (first < 0) return 0;
    Dir top(::fdopendir(first));
    if (!top) {
        ::close(first);
        return 0;
    }
    stack.push_back(std::move(top));
    while (!stack.empty()) {
        DIR* d = stack.back().get();
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            stack.pop_back();
            continue;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            if (stack.size() >= MAX_DEPTH) continue;
            const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            Dir next(::fdopendir(sub));
            if (!next) {
                ::close(sub);
                continue;
            }
            stack.push_back(std::move(next));
        } else if (type == DT_REG && is_temporary_name(name) && !in_use(e->d_name)) {
            if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
        }
    }
    return removed;
}

}  // namespace drisk
