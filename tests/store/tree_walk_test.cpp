// The walk of a stored tree (status, pruning): every entry at any depth,
// with a small fixed number of descriptors.
#include "service/store/tree_walk.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

namespace drisk {
namespace {

using Listing = std::map<std::string, unsigned char>;

void put_file(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
    ::close(fd);
}

// `levels` folders `name` nested below the open folder `dir` (relative path
// `rel`, with a trailing "/" unless empty); `at_each` runs in every one.
void nest(int dir, std::string rel, const std::string& name, int levels,
          const std::function<void(int level, int fd, const std::string& rel)>& at_each) {
    int cur = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    for (int level = 1; level <= levels; ++level) {
        ASSERT_EQ(::mkdirat(cur, name.c_str(), 0777), 0);
        const int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(cur);
        ASSERT_GE(next, 0);
        cur = next;
        rel += name + "/";
        at_each(level, cur, rel);
    }
    ::close(cur);
}

TEST(TreeWalk, EveryEntryAtAnyDepthWithAFewDescriptors) {
    // In memory where it can be: thousands of folders.
    const auto memory = test::memory_temp_dir();
    const test::TempDir& dir = *memory;
    constexpr int DEPTH = 1100;
    // A chain of DEPTH folders; at some levels files, a link, a wide folder
    // and a side branch deeper than the descriptors the walk may hold, so
    // that it has to give up folders on its way down and take them back.
    const std::set<int> busy = {1, 2, 15, 16, 17, 33, 500, 1099, DEPTH};
    Listing expected;
    const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    put_file(root, "top.txt");
    expected["top.txt"] = DT_REG;
    nest(root, "", "d", DEPTH, [&](int level, int fd, const std::string& here) {
        if (!busy.contains(level)) return;
        for (const char* f : {"a.jpg", ".drisk-0123456789ab.part"}) {
            put_file(fd, f);
            expected[here + f] = DT_REG;
        }
        ASSERT_EQ(::symlinkat("/etc", fd, "link"), 0);
        expected[here + "link"] = DT_LNK;
        ASSERT_EQ(::mkdirat(fd, "wide", 0777), 0);
        const int wide = ::openat(fd, "wide", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < 40; ++i) {
            put_file(wide, "w" + std::to_string(i));
            expected[here + "wide/w" + std::to_string(i)] = DT_REG;
        }
        ::close(wide);
        nest(fd, here, "e", 40, [&](int depth, int efd, const std::string& inner) {
            if (depth % 7 != 0) return;
            put_file(efd, "e.txt");
            expected[inner + "e.txt"] = DT_REG;
        });
    });
    ::close(root);

    // Far fewer descriptors than levels: the walk must still see everything.
    const int status = test::in_child_with_fd_limit(64, [&] {
        const int top = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Listing seen;
        int wrong_parent = 0;
        const bool ok = walk_tree(top, [&](const std::string& rel, int parent, const char* name, unsigned char type) {
            seen[rel] = type;
            struct stat st {};
            if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) ++wrong_parent;
        });
        if (!ok) return 2;
        if (wrong_parent != 0) return 3;
        if (seen != expected) {
            for (const auto& [rel, type] : expected) {
                if (!seen.contains(rel)) std::fprintf(stderr, "missing %s\n", rel.c_str());
            }
            for (const auto& [rel, type] : seen) {
                if (!expected.contains(rel)) std::fprintf(stderr, "extra %s\n", rel.c_str());
            }
            return 4;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace drisk
