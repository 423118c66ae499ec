#include "service/store/tree_walk.h"

#include "service/store/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <string_view>
#include <vector>

namespace drisk {
namespace {

// Levels of the walk that hold a descriptor at once, the deepest ones: a
// walk holding one per level would run out of them in a deep tree. A
// shallower folder still being read has the rest of its entries read into
// memory and its stream closed.
constexpr std::size_t OPEN_LEVELS = 16;

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Reading a folder leaves its access time as it was where the system lets
// us (our own folders): a walk only looks.
int open_folder(int at, const char* name) {
    const int fd = ::openat(at, name, DIR_FLAGS | O_NOATIME);
    return fd >= 0 || errno != EPERM ? fd : ::openat(at, name, DIR_FLAGS);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

struct Entry {
    std::string name;
    unsigned char type;
};

struct Level {
    std::string name;              // in the parent folder (empty at the top)
    dev_t dev = 0;                 // which folder it is, to know it when opened again
    ino_t ino = 0;
    std::size_t prefix_len = 0;    // its relative path with a trailing "/" is rel[0, prefix_len)
    std::unique_ptr<DIR, DirCloser> stream;  // while read from the disk
    Fd fd;                         // the folder, opened again after its stream was closed
    std::vector<Entry> rest;       // what was left to read when its stream was closed
    std::size_t next = 0;          // first entry of `rest` not yet handed out
    bool spilled = false;
};

unsigned char type_of(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_UNKNOWN;
}

// The next entry of a folder, "." and ".." left out; false at its end.
bool next_entry(Level& level, Entry& out) {
    if (level.spilled) {
        if (level.next >= level.rest.size()) return false;
        out = std::move(level.rest[level.next++]);
        return true;
    }
    DIR* d = level.stream.get();
    for (;;) {
        const dirent* e = ::readdir(d);
        if (e == nullptr) return false;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Most file systems give the type with the name: no status query.
        const unsigned char type = e->d_type != DT_UNKNOWN ? e->d_type : type_of(::dirfd(d), e->d_name);
        if (type == DT_UNKNOWN) continue;  // gone meanwhile, or unreadable
        out = Entry{std::string(name), type};
        return true;
    }
}

// Gives up the level's descriptor; a folder still read from the disk reads
// the rest of its entries into memory first.
void release(Level& level) {
    if (level.stream) {
        Entry e;
        while (next_entry(level, e)) level.rest.push_back(std::move(e));
        level.stream.reset();
        level.spilled = true;
    }
    level.fd.reset();
}

bool same(int fd, const Level& level) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino;
}

// The deepest levels that hold a descriptor: levels [first, size) of the
// stack, never more than OPEN_LEVELS. Shallower ones hold none; the top one
// borrows the caller's.
class Walk {
public:
    explicit Walk(int dir) : dir_(dir) {}

    int folder(std::size_t i) const {
        const Level& l = stack_[i];
        if (l.stream) return ::dirfd(l.stream.get());
        return i == 0 ? dir_ : l.fd.get();
    }

    bool run(const TreeVisitor& visit) {
        const int first = ::fcntl(dir_, F_DUPFD_CLOEXEC, 0);
        if (first < 0) return false;
        stack_.resize(1);
        stack_[0].stream.reset(::fdopendir(first));
        if (!stack_[0].stream) {
            ::close(first);
            return false;
        }
        std::string rel;
        Entry e;
        while (!stack_.empty()) {
            const std::size_t top = stack_.size() - 1;
            if (top > 0 && top < first_ && !reopen()) {
                stack_.pop_back();  // renamed or removed meanwhile: the rest of it is not reachable
                continue;
            }
            Level& level = stack_[top];
            if (!next_entry(level, e)) {
                stack_.pop_back();
                if (first_ > stack_.size()) first_ = stack_.size();
                continue;
            }
            rel.resize(level.prefix_len);
            rel += e.name;
            const int here = folder(top);
            if (e.type != DT_DIR) {
                visit(rel, here, e.name.c_str(), e.type);
                continue;
            }
            Fd sub(open_folder(here, e.name.c_str()));
            struct stat st {};
            if (!sub || ::fstat(sub.get(), &st) != 0) continue;
            Level child;
            child.name = std::move(e.name);
            child.dev = st.st_dev;
            child.ino = st.st_ino;
            child.prefix_len = rel.size() + 1;
            child.stream.reset(::fdopendir(sub.get()));
            if (!child.stream) continue;
            sub.release();
            rel += '/';
            if (stack_.size() - first_ >= OPEN_LEVELS) release(stack_[first_++]);
            stack_.push_back(std::move(child));
        }
        return true;
    }

private:
    // Opens the top level's folder again, name by name from the caller's
    // folder with two descriptors at a time; each step must still be the
    // folder it was. The levels just above it keep their descriptors, so
    // that going back up opens from the top only once per OPEN_LEVELS levels.
    bool reopen() {
        const std::size_t top = stack_.size() - 1;
        const std::size_t keep_from = top + 1 > OPEN_LEVELS ? top + 1 - OPEN_LEVELS : 1;
        Fd cur;
        int at = dir_;
        for (std::size_t i = 1; i <= top; ++i) {
            Fd next(open_folder(at, stack_[i].name.c_str()));
            if (!next || !same(next.get(), stack_[i])) {
                for (std::size_t j = keep_from; j < i; ++j) stack_[j].fd.reset();
                return false;
            }
            cur = std::move(next);
            at = cur.get();
            if (i >= keep_from) stack_[i].fd = std::move(cur);
        }
        first_ = keep_from;
        return true;
    }

    const int dir_;
    std::vector<Level> stack_;
    std::size_t first_ = 0;
};

}  // namespace

bool walk_tree(int dir, const TreeVisitor& visit) { return Walk(dir).run(visit); }

}  // namespace drisk
