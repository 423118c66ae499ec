/*
 * Checks the two path rules from both sides, with what they must accept and what they must refuse.
 * A table feeds path strings to safe_parts, which only has to return a value or none. The inside
 * tests build real folders and links in a temporary directory, because the answer depends on where
 * links lead on disk.
 */
#include "service/store/path_rules.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace drisk {
namespace {
namespace fs = std::filesystem;

struct PathCase {
    std::string path;
    bool accepted;
};

class SafeParts : public ::testing::TestWithParam<PathCase> {};

TEST_P(SafeParts, Table) { EXPECT_EQ(safe_parts(GetParam().path).has_value(), GetParam().accepted) << GetParam().path; }

// A path needs a folder and a name, and a leading dot is refused in the first part but allowed in
// ".thumbnails" further down. The case with a zero byte passes its length, 10, because a plain C
// string would end at "Photos/a" and be accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeParts,
    ::testing::Values(PathCase{"Photos/a.jpg", true}, PathCase{"Photos/2024/a.jpg", true},
                      PathCase{"Photos/.thumbnails/a.jpg", true}, PathCase{"Photos/a\\b c.jpg", true},
                      PathCase{"Photos/\x01" "ctl", true}, PathCase{"a.jpg", false}, PathCase{"/Photos/a.jpg", false},
                      PathCase{"Photos/", false}, PathCase{"Photos//a.jpg", false},
                      PathCase{"Photos/../a.jpg", false}, PathCase{"Photos/./a.jpg", false},
                      PathCase{".hidden/a.jpg", false}, PathCase{"..", false}, PathCase{"", false},
                      PathCase{std::string("Photos/a\0b", 10), false},
                      PathCase{"P/" + std::string(255, 'x'), true}, PathCase{"P/" + std::string(256, 'x'), false},
                      // 86 three-byte characters: 258 bytes, only 86 characters.
                      PathCase{"P/" + [] {
                                   std::string s;
                                   // The limit of 255 counts bytes in one part, not characters.
                                   for (int i = 0; i < 86; ++i) s += "\xE2\x82\xAC";
                                   return s;
                               }(),
                               false},
                      PathCase{"P/" + [] {
                                   std::string s;
                                   // 85 characters of three bytes make exactly 255, the longest
                                   // part accepted.
                                   for (int i = 0; i < 85; ++i) s += "\xE2\x82\xAC";
                                   return s;
                               }(),
                               true}));

TEST(Inside, RootSiblingsAndLinks) {
    test::TempDir t;
    const fs::path root = t / "b";
    fs::create_directories(root / "dev1" / "x");
    fs::create_directories(root / "dev2");
    fs::create_directories(t / "b2");
    fs::create_directories(t / "outside");
    fs::create_directory_symlink(t / "outside", root / "dev1" / "out");
    fs::create_directory_symlink(root / "dev2", root / "dev1" / "to-dev2");
    // Each link names the other, so resolving either one does not end at a real folder.
    fs::create_directory_symlink("loop-b", root / "loop-a");
    fs::create_directory_symlink("loop-a", root / "loop-b");

    EXPECT_TRUE(inside(root, root));
    EXPECT_TRUE(inside(root / "dev1" / "x", root));
    // Folders that do not exist yet still count as inside.
    EXPECT_TRUE(inside(root / "dev1" / "missing" / "deeper", root));
    // "b2" begins with the root's own name "b", so comparing the paths as plain text would wrongly
    // accept it.
    EXPECT_FALSE(inside(t / "b2", root));
    EXPECT_FALSE(inside(root / "dev1" / "out", root));
    EXPECT_FALSE(inside(root / "dev1" / "out" / "missing", root));
    // A link is judged by its destination: dev2 lies under the root, so this one is accepted.
    EXPECT_TRUE(inside(root / "dev1" / "to-dev2" / "y", root));
    // Climbs from dev1 through b to its parent, then enters the sibling b2.
    EXPECT_FALSE(inside(root / "dev1" / ".." / ".." / "b2", root));
    // A loop still gives an answer, without throwing.
    EXPECT_NO_THROW(inside(root / "loop-a" / "z", root));
}

// The link may be on either side, as the root or in the path, so both must be resolved before they
// are compared.
TEST(Inside, RootReachedThroughALink) {
    test::TempDir t;
    fs::create_directories(t / "real" / "dev");
    fs::create_directory_symlink(t / "real", t / "alias");
    EXPECT_TRUE(inside(t / "real" / "dev" / "f", t / "alias"));
    EXPECT_TRUE(inside(t / "alias" / "dev", t / "real"));
}

}  // namespace
}  // namespace drisk
