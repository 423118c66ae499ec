// The phone records, the status table and the pruning of old versions, on
// real folders.
#include "core/status/backup_status.h"
#include "core/records/phone_records.h"
#include "core/retention/prune_versions.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

namespace drisk {
namespace {
namespace fs = std::filesystem;

// Gives each test its own state and backup folders. The zone is fixed to UTC because the status
// table is compared as text, with a time of day in it.
class BackupViews : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", (state / "state").c_str(), 1);
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
    test::TempDir state;
    test::TempDir backups;
};

// Sixteen threads record into the same backup folder at once. If one write replaced another's,
// fewer than sixteen records would be read back; every field is derived from i, so a record mixed
// from two backups would show as well.
TEST_F(BackupViews, BackupsEndingAtOnceLoseNoRecord) {
    constexpr int PHONES = 16;
    std::vector<std::thread> threads;
    for (int i = 0; i < PHONES; ++i) {
        // i is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, i] {
            BackupReport r;
            r.device = "Phone" + std::to_string(i);
            r.peer = "192.168.1." + std::to_string(i);
            r.decided = true;
            r.completed = i % 2 == 0;
            r.stats.new_files = i;
            r.ended = std::chrono::system_clock::from_time_t(1700000000 + i);
            record_backup(backups.path(), r);
        });
    }
    for (auto& t : threads) t.join();
    const auto records = read_records(backups.path());
    ASSERT_EQ(records.size(), static_cast<std::size_t>(PHONES));
    for (const auto& r : records) {
        // The order of the records is not relied on: the number is taken back out of the name,
        // "Phone12" giving 12 after its five letters.
        const int i = std::stoi(r.device.substr(5));
        EXPECT_EQ(r.stats.new_files, i);
        EXPECT_EQ(r.completed, i % 2 == 0);
        EXPECT_EQ(r.ended, 1700000000 + i);
        EXPECT_EQ(r.peer, "192.168.1." + std::to_string(i));
    }
    // Another backup folder keeps its own records.
    test::TempDir other;
    EXPECT_TRUE(read_records(other.path()).empty());
}

// The stored files that count are 1000 + 24 + 500 = 1524 bytes in three files. The 700 bytes still
// being received are left out, and the 300 bytes of the old version are counted apart. A link that
// was followed would add the 100000 bytes from outside.
TEST_F(BackupViews, StatusCountsWhatIsStoredWithoutFollowingLinks) {
    test::TempDir outside;
    test::write_file(outside / "big.bin", std::string(100000, 'x'));
    test::write_file(backups / "Pixel" / "Photos" / "a.jpg", std::string(1000, 'a'));
    test::write_file(backups / "Pixel" / "Photos" / "b.jpg", std::string(24, 'b'));
    // A phone's own file of any name counts; a file still being received (its
    // place written down by the server) does not.
    test::write_file(backups / "Pixel" / "Photos" / ".drisk-0123456789ab.part", std::string(500, 'p'));
    test::write_file(backups / "Pixel" / "Photos" / ".drisk-00000000000a.part", std::string(700, 'r'));
    // The length is given because the text holds NUL characters: 5 + 1 + 6 + 1 = 13. Built from
    // the bare literal, the string would end after "Pixel". The file's name is the hexadecimal
    // part of the partial file's name above, which is how the two belong together.
    test::write_file(backups / ".drisk-temporary-files" / "00000000000a", std::string("Pixel\0Photos\0", 13));
    fs::create_directory_symlink(outside.path(), backups / "Pixel" / "Elsewhere");
    fs::create_symlink(outside / "big.bin", backups / "Pixel" / "Photos" / "link.bin");
    test::write_file(backups / ".previous-versions" / "Pixel" / "Photos" / "a (2024-05-01 13-45-10).jpg",
                     std::string(300, 'o'));
    fs::create_directory_symlink(outside.path(), backups / "Linked phone");  // not a device folder
    test::write_file(backups / "Tablet" / "Docs" / "x.txt", "x");
    BackupReport r;
    r.device = "Pixel";
    r.peer = "192.168.1.20";
    r.decided = true;
    r.completed = true;
    r.ended = std::chrono::system_clock::from_time_t(1700000000);
    r.stats.new_files = 2;
    record_backup(backups.path(), r);

    const auto status = read_status(backups.path());
    // Only Pixel and Tablet are phones: the link to a folder and the two folders whose names begin
    // with a dot are not listed.
    ASSERT_EQ(status.phones.size(), 2u);
    const auto& pixel = status.phones[0];
    EXPECT_EQ(pixel.device, "Pixel");
    EXPECT_EQ(pixel.files, 3);
    EXPECT_EQ(pixel.bytes, 1524);
    EXPECT_EQ(pixel.versions, 1);
    EXPECT_EQ(pixel.version_bytes, 300);
    ASSERT_TRUE(pixel.last);
    EXPECT_TRUE(status.free_bytes.has_value());

    // The table takes the present time as an argument, so the age is fixed: three hours and five
    // seconds read as "3 h ago". The spaces in the expected row are part of the check, as they are
    // the column padding.
    const std::string table = status_table(status, 1700000000 + 3 * 3600 + 5);
    EXPECT_NE(table.find("Pixel   2023-11-14 22:13 (3 h ago)  done    3 files, 1.5 KB  1 file, 300 B"), std::string::npos)
        << table;
    // Tablet has files but no record of a backup, which reads as "never" in the table and as null
    // in the JSON.
    EXPECT_NE(table.find("Tablet  never"), std::string::npos) << table;
    const auto json = nlohmann::json::parse(status_json(status));
    EXPECT_EQ(json["phones"][0]["bytes"], 1524);
    EXPECT_EQ(json["phones"][0]["last_backup"], 1700000000);
    EXPECT_TRUE(json["phones"][1]["last_backup"].is_null());
}

// The age is cut down to one whole unit, never rounded up: 3 hours and 59 seconds are "3 h ago".
// Thirty seconds are still "just now".
TEST_F(BackupViews, TimeAgo) {
    EXPECT_EQ(time_ago(100, 130), "just now");
    EXPECT_EQ(time_ago(0, 12 * 60), "12 min ago");
    EXPECT_EQ(time_ago(0, 3 * 3600 + 59), "3 h ago");
    EXPECT_EQ(time_ago(0, 5 * 86400), "5 days ago");
    EXPECT_EQ(time_ago(200, 100), "just now");  // a clock that went back
}

TEST(VersionNames, ReadBackExactlyAsTheStoreWritesThem) {
    struct Case {
        std::string name;
        std::optional<VersionName> expected;
    };
    // The stamp stands before the last extension, and a copy number from 2 upwards may follow it;
    // without a number n is 1. So "archive.tar (stamp).gz" was "archive.tar.gz". A leading dot
    // starts no extension, which is why the stamp of ".nomedia" comes at the end. In "x.y (stamp)"
    // the last dot makes "x" the stem, and that has no stamp, so the name is not a version. The
    // seconds may be 60, for a leap second.
    const std::vector<Case> cases = {
        {"a (2024-05-01 13-45-10).jpg", VersionName{"a.jpg", "2024-05-01 13-45-10", 1}},
        {"a (2024-05-01 13-45-10) 12.jpg", VersionName{"a.jpg", "2024-05-01 13-45-10", 12}},
        {"archive.tar (2024-05-01 13-45-10).gz", VersionName{"archive.tar.gz", "2024-05-01 13-45-10", 1}},
        {".nomedia (2024-05-01 13-45-10)", VersionName{".nomedia", "2024-05-01 13-45-10", 1}},
        {"trailing (2024-05-01 13-45-10).", VersionName{"trailing.", "2024-05-01 13-45-10", 1}},
        // The stamp in the stem's place, not the last stamp-like text.
        {"x (2026-12-16 10-00-00).y (2000-01-01 00-00-00)",
         VersionName{"x.y (2000-01-01 00-00-00)", "2026-12-16 10-00-00", 1}},
        {"line\nfeed\r (2024-05-01 13-45-10).txt", VersionName{"line\nfeed\r.txt", "2024-05-01 13-45-10", 1}},
        {"old (0500-06-01 00-00-00).txt", VersionName{"old.txt", "0500-06-01 00-00-00", 1}},
        {"leap (2024-02-29 23-59-60)", VersionName{"leap", "2024-02-29 23-59-60", 1}},
        {"notes.txt", std::nullopt},
        {"old (500-06-01 00-00-00).txt", std::nullopt},     // three-digit year
        {"c (2023-02-29 10-00-00).jpg", std::nullopt},      // no such day
        {"d (2024-05-01 13-45-10) x.jpg", std::nullopt},
        {"e (2024-05-01 13-45-10) 1.jpg", std::nullopt},    // the first copy has no number
        {"e (2024-05-01 13-45-10) 02.jpg", std::nullopt},
        {"a (2024-05-01 13-45-10).b (2024-05-01 13-45-10).c",
         VersionName{"a (2024-05-01 13-45-10).b.c", "2024-05-01 13-45-10", 1}},
        {"x.y (2000-01-01 00-00-00)", std::nullopt},        // a stamp after the last dot is not one
    };
    for (const auto& c : cases) {
        const auto got = parse_version_name(c.name);
        // An assertion, not an expectation: the lines below dereference both values and need them
        // to be present together.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->original, c.expected->original) << c.name;
        EXPECT_EQ(got->stamp, c.expected->stamp) << c.name;
        EXPECT_EQ(got->n, c.expected->n) << c.name;
    }
}

// Copies are made now (their change time is now, whatever their stamps say)
// and pruned as if DAYS + 1 days had passed.
class Pruning : public BackupViews {
protected:
    // Can be set here because backups belongs to the base class, which is built first.
    fs::path versions = backups / ".previous-versions";
    const std::int64_t made = static_cast<std::int64_t>(std::time(nullptr));
    // 31 days against the limit of 30 used below leave a day to spare, so copies written some
    // seconds after `made` are still past the limit at `later`.
    const std::int64_t later = made + 31 * 86400;
};

// Runs the pruning three times over one tree: at once, as a dry run a month later, and for real.
// The first two must change nothing, or the third would not find what it is checked against.
TEST_F(Pruning, GoesByWhenACopyWasMovedAsideAndTakesTheFoldersItEmpties) {
    const fs::path v = versions / "Pixel" / "Photos";
    struct Case {
        std::string name;
        bool ours;
    };
    // ours says whether the name reads as a version, and so whether the real run removes the file.
    // The stamps' own dates play no part in that.
    const std::vector<Case> cases = {
        {"a (2024-05-01 13-45-10).jpg", true},
        {"a (2024-05-01 13-45-10) 2.jpg", true},
        {"archive.tar (2024-05-01 13-45-10).gz", true},
        {".nomedia (2001-05-01 13-45-10)", true},
        {"x (2026-12-16 10-00-00).y (2000-01-01 00-00-00)", true},
        {"line\nfeed (2024-05-01 13-45-10).txt", true},
        {"carriage\r (2024-05-01 13-45-10).txt", true},
        {"old (0500-06-01 00-00-00).txt", true},
        {"notes.txt", false},
        {"c (2024-02-31 10-00-00).jpg", false},
        {"old (500-06-01 00-00-00).txt", false},
    };
    // Eight of these names are versions of 10 bytes each. With the 2-byte file below, that makes
    // the 9 copies and 82 bytes expected of the later runs.
    for (const auto& c : cases) test::write_file(v / c.name, std::string(10, 'z'));
    // The only file in two nested folders, so that removing it empties "deeper" and, through that,
    // "Only old".
    test::write_file(versions / "Pixel" / "Only old" / "deeper" / "b (2001-01-01 00-00-00).jpg", "bb");
    fs::create_directories(versions / "Pixel" / "Empty before");
    test::TempDir outside;
    test::write_file(outside / "e (2020-01-01 00-00-00).jpg", "keep");
    fs::create_directory_symlink(outside.path(), v / "Linked");
    // A link with a proper version name: the name alone must not be enough to have it removed.
    fs::create_symlink(outside / "e (2020-01-01 00-00-00).jpg", v / "f (2020-01-01 00-00-00).jpg");
    // A stored file with a stamp-like name outside the versions folder.
    test::write_file(backups / "Pixel" / "Photos" / "g (2020-01-01 00-00-00).jpg", "current");

    // Moved aside just now: kept, however old the phone's stamps are.
    const auto fresh = prune_versions(backups.path(), 30, false, made + 60);
    EXPECT_TRUE(fresh.removed.empty());
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(v / c.name)) << c.name;

    // The third argument makes this a dry run, which must name the same copies and sum as the real
    // one and leave the files in place.
    const auto dry = prune_versions(backups.path(), 30, true, later);
    EXPECT_EQ(dry.removed.size(), 9u);
    EXPECT_EQ(dry.freed, 82);
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(v / c.name)) << c.name;
    EXPECT_TRUE(fs::exists(versions / "Pixel" / "Only old" / "deeper"));
    const std::string dry_report = prune_report(dry, true);
    // The folder count has to be worked out in a dry run, since "Only old" would be empty only
    // once "deeper" was gone.
    EXPECT_NE(dry_report.find("Would remove 9 old copies, freeing 82 B.\nWould remove 2 folders that this emptied."),
              std::string::npos) << dry_report;
    // A line break in a file name is printed as a backslash and an n, so that each path stays on
    // one line of the report.
    EXPECT_NE(dry_report.find("Would remove .previous-versions/Pixel/Photos/line\\nfeed (2024-05-01"),
              std::string::npos) << dry_report;

    const auto done = prune_versions(backups.path(), 30, false, later);
    EXPECT_EQ(done.freed, 82);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(v / c.name), !c.ours) << c.name;
    // Innermost first, because a folder can be removed only after the one inside it.
    EXPECT_EQ(done.folders_removed, (std::vector<std::string>{"Pixel/Only old/deeper", "Pixel/Only old"}));
    EXPECT_FALSE(fs::exists(versions / "Pixel" / "Only old"));
    EXPECT_TRUE(fs::is_directory(versions / "Pixel" / "Empty before"));  // not emptied by this run
    // Neither the link nor the file behind it may be touched, and the file of the same pattern
    // among the current backups stays too.
    EXPECT_TRUE(fs::exists(outside / "e (2020-01-01 00-00-00).jpg"));
    EXPECT_TRUE(fs::is_symlink(v / "f (2020-01-01 00-00-00).jpg"));
    EXPECT_TRUE(fs::exists(backups / "Pixel" / "Photos" / "g (2020-01-01 00-00-00).jpg"));
    const std::string report = prune_report(done, false);
    EXPECT_NE(report.find("Kept .previous-versions/Pixel/Photos/notes.txt: no time stamp"), std::string::npos) << report;
    EXPECT_NE(report.find("Kept .previous-versions/Pixel/Photos/Linked: not a regular file."), std::string::npos);
    EXPECT_NE(report.find("Removed 9 old copies, 82 B freed.\nRemoved 2 folders that this emptied."),
              std::string::npos) << report;

    // A versions folder that is itself a link is refused.
    test::TempDir b2;
    fs::create_directory_symlink(outside.path(), b2 / ".previous-versions");
    // With a limit of 0 days the age would hold nothing back, so it is the link that must stop the
    // run; the exception is required, not just an empty result.
    EXPECT_THROW(prune_versions(b2.path(), 0, false, later), std::runtime_error);
}

// Each folder holds nothing but the next one, so removing the single file empties all 300 in turn.
// The versions folder itself must remain: is_empty throws if it is gone.
TEST_F(Pruning, ReachesEveryDepth) {
    constexpr int DEPTH = 300;
    fs::path deep = versions;
    for (int i = 0; i < DEPTH; ++i) deep /= "d";
    test::write_file(deep / "deep (2001-01-01 00-00-00).txt", "old");

    const auto done = prune_versions(backups.path(), 30, false, later);
    ASSERT_EQ(done.removed.size(), 1u);
    EXPECT_EQ(done.folders_removed.size(), static_cast<std::size_t>(DEPTH));
    EXPECT_TRUE(fs::is_empty(versions));
}

// The clock pruning reads: the move of a copy into the versions folder (a
// plain rename, as the store makes it) sets its change time, on the disk of
// the temporary folder (ext4 here) and on tmpfs.
TEST(VersionClock, TheMoveAsideSetsTheChangeTime) {
    // The empty text stands for the usual temporary folder. /dev/shm is passed over where it does
    // not exist.
    for (const char* parent : {"", "/dev/shm"}) {
        SCOPED_TRACE(parent);
        if (*parent != '\0' && !fs::is_directory(parent)) continue;
        test::TempDir dir("drisk-clock-", parent);
        test::write_file(dir / "a.jpg", "old");
        fs::create_directories(dir / "versions");
        struct stat before {};
        ASSERT_EQ(::stat((dir / "a.jpg").c_str(), &before), 0);
        // The file system's clock ticks coarsely: wait (bounded) until it has moved on.
        timespec now{};
        for (int i = 0; i < 100; ++i) {
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            // Goes on once the clock is at least 20 ms past the file's change time, or in a later
            // second. Otherwise the rename could fall into the same tick and leave an equal time.
            // At most 100 waits of 5 ms are made.
            if (now.tv_sec > before.st_ctim.tv_sec || now.tv_nsec > before.st_ctim.tv_nsec + 20000000) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(::rename((dir / "a.jpg").c_str(), (dir / "versions" / "a (2001-01-01 00-00-00).jpg").c_str()), 0);
        struct stat after {};
        ASSERT_EQ(::stat((dir / "versions" / "a (2001-01-01 00-00-00).jpg").c_str(), &after), 0);
        // Nanoseconds count only within the same second, as they start again from 0 in the next.
        EXPECT_TRUE(after.st_ctim.tv_sec > before.st_ctim.tv_sec ||
                    (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec > before.st_ctim.tv_nsec));
    }
}

}  // namespace
}  // namespace drisk
