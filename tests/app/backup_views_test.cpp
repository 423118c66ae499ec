// The phone records, the status table and the pruning of old versions, on
// real folders.
#include "backup_status.h"
#include "phone_records.h"
#include "prune_versions.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

namespace drisk {
namespace {
namespace fs = std::filesystem;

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

TEST_F(BackupViews, SessionsEndingAtOnceLoseNoRecord) {
    constexpr int PHONES = 16;
    std::vector<std::thread> threads;
    for (int i = 0; i < PHONES; ++i) {
        threads.emplace_back([&, i] {
            SessionReport r{"Phone" + std::to_string(i), "192.168.1." + std::to_string(i), i % 2 == 0, {}, {}};
            r.stats.new_files = i;
            r.ended = std::chrono::system_clock::from_time_t(1700000000 + i);
            record_session(backups.path(), r);
        });
    }
    for (auto& t : threads) t.join();
    const auto records = read_records(backups.path());
    ASSERT_EQ(records.size(), static_cast<std::size_t>(PHONES));
    for (const auto& r : records) {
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

TEST_F(BackupViews, StatusCountsWhatIsStoredWithoutFollowingLinks) {
    test::TempDir outside;
    test::write_file(outside / "big.bin", std::string(100000, 'x'));
    test::write_file(backups / "Pixel" / "Photos" / "a.jpg", std::string(1000, 'a'));
    test::write_file(backups / "Pixel" / "Photos" / "b.jpg", std::string(24, 'b'));
    test::write_file(backups / "Pixel" / "Photos" / ".drisk-0123456789ab.part", std::string(500, 'p'));
    fs::create_directory_symlink(outside.path(), backups / "Pixel" / "Elsewhere");
    fs::create_symlink(outside / "big.bin", backups / "Pixel" / "Photos" / "link.bin");
    test::write_file(backups / ".previous-versions" / "Pixel" / "Photos" / "a (2024-05-01 13-45-10).jpg",
                     std::string(300, 'o'));
    fs::create_directory_symlink(outside.path(), backups / "Linked phone");  // not a device folder
    test::write_file(backups / "Tablet" / "Docs" / "x.txt", "x");
    SessionReport r{"Pixel", "192.168.1.20", true, {}, std::chrono::system_clock::from_time_t(1700000000)};
    r.stats.new_files = 2;
    record_session(backups.path(), r);

    const auto status = read_status(backups.path());
    ASSERT_EQ(status.phones.size(), 2u);
    const auto& pixel = status.phones[0];
    EXPECT_EQ(pixel.device, "Pixel");
    EXPECT_EQ(pixel.files, 2);
    EXPECT_EQ(pixel.bytes, 1024);
    EXPECT_EQ(pixel.versions, 1);
    EXPECT_EQ(pixel.version_bytes, 300);
    ASSERT_TRUE(pixel.last);
    EXPECT_TRUE(status.free_bytes.has_value());

    const std::string table = status_table(status, 1700000000 + 3 * 3600 + 5);
    EXPECT_NE(table.find("Pixel   2023-11-14 22:13 (3 h ago)  done    2 files, 1.0 KB  1 file, 300 B"), std::string::npos)
        << table;
    EXPECT_NE(table.find("Tablet  never"), std::string::npos) << table;
    const auto json = nlohmann::json::parse(status_json(status));
    EXPECT_EQ(json["phones"][0]["bytes"], 1024);
    EXPECT_EQ(json["phones"][0]["last_backup"], 1700000000);
    EXPECT_TRUE(json["phones"][1]["last_backup"].is_null());
}

TEST_F(BackupViews, TimeAgo) {
    EXPECT_EQ(time_ago(100, 130), "just now");
    EXPECT_EQ(time_ago(0, 12 * 60), "12 min ago");
    EXPECT_EQ(time_ago(0, 3 * 3600 + 59), "3 h ago");
    EXPECT_EQ(time_ago(0, 5 * 86400), "5 days ago");
    EXPECT_EQ(time_ago(200, 100), "just now");  // a clock that went back
}

TEST_F(BackupViews, PruningTakesOnlyOldCopiesInsideTheVersionsFolder) {
    const fs::path v = backups / ".previous-versions" / "Pixel" / "Photos";
    const std::int64_t now = 1714571110 + 40 * 86400;  // 40 days after 2024-05-01 13:45:10 UTC
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"a (2024-05-01 13-45-10).jpg", true},       // 40 days old
        {"a (2024-05-01 13-45-10) 2.jpg", true},     // its numbered twin
        {"archive.tar (2024-05-01 13-45-10).gz", true},
        {".nomedia (2024-05-01 13-45-10)", true},
        {"b (2024-06-05 13-45-10).jpg", false},      // 5 days old
        {"notes.txt", false},                        // no stamp: kept and listed
        {"c (2024-02-31 10-00-00).jpg", false},      // no such day
        {"d (2024-05-01 13-45-10) x.jpg", false},    // not our shape
    };
    for (const auto& c : cases) test::write_file(v / c.name, std::string(10, 'z'));
    test::TempDir outside;
    test::write_file(outside / "e (2020-01-01 00-00-00).jpg", "keep");
    fs::create_directory_symlink(outside.path(), v / "Linked");
    fs::create_symlink(outside / "e (2020-01-01 00-00-00).jpg", v / "f (2020-01-01 00-00-00).jpg");
    // A stored file with a stamp-like name outside the versions folder.
    test::write_file(backups / "Pixel" / "Photos" / "g (2020-01-01 00-00-00).jpg", "current");

    const auto dry = prune_versions(backups.path(), 30, true, now);
    EXPECT_EQ(dry.removed.size(), 4u);
    EXPECT_EQ(dry.freed, 40);
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(v / c.name)) << c.name;
    EXPECT_NE(prune_report(dry, true).find("Would remove 4 old copies, freeing 40 B."), std::string::npos);

    const auto done = prune_versions(backups.path(), 30, false, now);
    EXPECT_EQ(done.freed, 40);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(v / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::exists(outside / "e (2020-01-01 00-00-00).jpg"));
    EXPECT_TRUE(fs::is_symlink(v / "f (2020-01-01 00-00-00).jpg"));
    EXPECT_TRUE(fs::exists(backups / "Pixel" / "Photos" / "g (2020-01-01 00-00-00).jpg"));
    const std::string report = prune_report(done, false);
    EXPECT_NE(report.find("Kept .previous-versions/Pixel/Photos/notes.txt: no time stamp"), std::string::npos) << report;
    EXPECT_NE(report.find("Kept .previous-versions/Pixel/Photos/Linked: not a regular file."), std::string::npos);
    EXPECT_NE(report.find("Removed 4 old copies, 40 B freed."), std::string::npos);

    // A versions folder that is itself a link is refused.
    test::TempDir b2;
    fs::create_directory_symlink(outside.path(), b2 / ".previous-versions");
    EXPECT_THROW(prune_versions(b2.path(), 0, false, now), std::runtime_error);
}

}  // namespace
}  // namespace drisk
