/*
 * Asks the server, in batches of path, size and time, which files it still needs, and compares the
 * answers with what lies on disk. The fixture puts a file, a folder and a link straight into the
 * device's folder, so no upload has to come first. Besides the answers, the tests read the
 * server's log to see how a batch was counted, refused or cut short.
 */
#include "storage_fixture.h"

#include <gtest/gtest.h>

#include <sys/time.h>

namespace drisk {
namespace {
namespace fs = std::filesystem;
using client::Need;
using test::StorageTest;

// The 123 ms matter: if the server dropped them, the "2000 ms later" case would be 2123 ms away
// and wrongly come out as needed.
constexpr std::int64_t STORED_MS = 1714571110123;  // the stored file's time

class Check : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        test::write_file(dev_dir() / "Photos" / "a.jpg", std::string(100, 'a'));
        // The first entry is the access time, the second the modification time: 1714571110 s and
        // 123000000 ns.
        const timespec times[2] = {{0, UTIME_NOW}, {STORED_MS / 1000, (STORED_MS % 1000) * 1000000}};
        ::utimensat(AT_FDCWD, (dev_dir() / "Photos" / "a.jpg").c_str(), times, 0);
        fs::create_directories(dev_dir() / "Photos" / "folder");
        // The target is relative to the link's own folder, so it leads to the stored file.
        // Followed, it would match the 100 bytes asked about below; the expected answer is invalid
        // all the same.
        fs::create_symlink("a.jpg", dev_dir() / "Photos" / "link.jpg");
    }
};

struct CheckCase {
    const char* what;
    std::string path;
    std::int64_t size;
    std::int64_t mtime_ms;
    Need expected;
};

TEST_F(Check, AnswersEveryKindOfEntryInOneBatch) {
    // A difference of 2000 ms either way still counts as the same file, 2001 does not. A time of
    // zero or less is unknown and leaves the size to decide, so 101 bytes are still needed. Paths
    // that are malformed or lead to something other than a plain file are invalid, not needed.
    const std::vector<CheckCase> cases = {
        {"same size, same time", "Photos/a.jpg", 100, STORED_MS, Need::no},
        {"2000 ms later", "Photos/a.jpg", 100, STORED_MS + 2000, Need::no},
        {"2000 ms earlier", "Photos/a.jpg", 100, STORED_MS - 2000, Need::no},
        {"2001 ms later", "Photos/a.jpg", 100, STORED_MS + 2001, Need::yes},
        {"2001 ms earlier", "Photos/a.jpg", 100, STORED_MS - 2001, Need::yes},
        {"unknown time", "Photos/a.jpg", 100, 0, Need::no},
        {"negative time", "Photos/a.jpg", 100, -5, Need::no},
        {"other size", "Photos/a.jpg", 101, 0, Need::yes},
        {"negative size", "Photos/a.jpg", -1, 0, Need::yes},
        {"missing file", "Photos/b.jpg", 1, 1, Need::yes},
        {"missing folder", "Other/deep/b.jpg", 1, 1, Need::yes},
        {"a folder", "Photos/folder", 0, 0, Need::invalid},
        {"a link to a file", "Photos/link.jpg", 100, 0, Need::invalid},
        {"through a stored file", "Photos/a.jpg/b.jpg", 1, 1, Need::invalid},
        {"one component", "a.jpg", 1, 1, Need::invalid},
        {"hidden first folder", ".hidden/a.jpg", 1, 1, Need::invalid},
        {"dot-dot", "Photos/../a.jpg", 1, 1, Need::invalid},
        {"empty component", "Photos//a.jpg", 1, 1, Need::invalid},
        {"leading slash", "/Photos/a.jpg", 1, 1, Need::invalid},
        {"trailing slash", "Photos/", 1, 1, Need::invalid},
    };
    std::vector<client::CheckEntry> entries;
    for (const auto& c : cases) entries.push_back({c.path, c.size, c.mtime_ms});
    const auto answers = phone().check(entries);
    // Answers carry no path and are matched by position, so the loop needs equal lengths.
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(static_cast<int>(answers[i]), static_cast<int>(cases[i].expected)) << cases[i].what;
    }
    // All 20 entries count as checked, the nine invalid ones too.
    EXPECT_NE(end_and_summary().find("(" + std::to_string(cases.size()) + " files checked)."), std::string::npos);
}

TEST_F(Check, EmptyAndFullBatchesThenOneTooMany) {
    EXPECT_TRUE(phone().check({}).empty());
    // One path repeated 5000 times still gets 5000 answers; duplicates are not merged.
    std::vector<client::CheckEntry> full(5000, {"Photos/x.jpg", 1, 1});
    EXPECT_EQ(phone().check(full).size(), 5000u);
    std::vector<client::CheckEntry> over(5001, {"Photos/x.jpg", 1, 1});
    // This comes last because the refused batch ends in an error on the connection that the
    // earlier two used.
    EXPECT_THROW(phone().check(over), client::ClientError);
    EXPECT_TRUE(srv_.log().wait_for("127.0.0.1: batch too large"));
}

TEST_F(Check, LinksOnTheWayCountOnlyInsideTheBackupFolder) {
    test::TempDir outside;
    test::write_file(outside / "Photos" / "o.jpg", "outside");
    test::write_file(srv_.backup_dir() / "Phone2" / "Photos" / "i.jpg", "inside");
    fs::create_directory_symlink(outside.path(), dev_dir() / "Elsewhere");
    fs::create_directory_symlink(srv_.backup_dir() / "Phone2", dev_dir() / "Sibling");
    // Resolved from the device's folder, so it reaches Phone2 next to it.
    fs::create_directory_symlink("../Phone2/Photos", dev_dir() / "Relative");
    // A link to outside tells nothing of what lies there, not even absence.
    const auto answers = phone().check({{"Elsewhere/Photos/o.jpg", 7, 0},
                                        {"Elsewhere/Photos/p.jpg", 1, 0},
                                        {"Elsewhere/missing/p.jpg", 1, 0},
                                        {"Sibling/Photos/i.jpg", 6, 0},
                                        {"Sibling/Photos/j.jpg", 6, 0},
                                        {"Relative/i.jpg", 6, 0}});
    // The sizes asked about are the true ones, 7 for "outside" and 6 for "inside", so following
    // the first link would have given a no.
    EXPECT_EQ(answers, (std::vector<Need>{Need::invalid, Need::invalid, Need::invalid, Need::no, Need::yes, Need::no}));
}

TEST_F(Check, DisconnectMidBatchKeepsTheCount) {
    // Two whole entries then half a path: the early-end line, no reply.
    std::string msg("\x01\x00\x00\x00\x03", 5);
    // Each entry is a length of 12, the 12 bytes of the path, and 16 zero bytes for size and time.
    // The explicit lengths keep the zero bytes, at which a plain literal would end.
    for (int i = 0; i < 2; ++i) {
        msg += std::string("\x00\x00\x00\x0cPhotos/a.jpg", 16) + std::string(16, '\0');
    }
    // Promises 12 bytes of path and delivers 4, so the server is left waiting inside the third
    // entry.
    msg += std::string("\x00\x00\x00\x0cPhot", 8);
    phone().send_raw(msg);
    phone_.reset();
    ASSERT_TRUE(srv_.log().wait_for("connection ended early"));
    // Checking stores nothing, hence 0 files saved, and the line appears once.
    EXPECT_EQ(srv_.log().count("Phone1: connection ended early (device disconnected). 0 files were saved; the next "
                               "backup continues from there."),
              1u);
}

}  // namespace
}  // namespace drisk
