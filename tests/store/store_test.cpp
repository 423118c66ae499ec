// The store on its own: admission, placement, previous versions, folders
// made for nothing, and the temporary files of the process.
#include "store_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <climits>
#include <set>
#include <cstdlib>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace drisk {
namespace {
namespace fs = std::filesystem;
using test::StoreTest;

constexpr std::int64_t T1 = 1714571110000;  // 2024-05-01 13:45:10 UTC

TEST_F(StoreTest, AdmissionRefusalsLeaveNoFolderBehind) {
    test::TempDir outside;
    const fs::path dev = dir_ / "Phone1";
    test::write_file(dev / "Docs" / "file.txt", "x");
    fs::create_directories(dev / "Docs" / "folder.txt");
    fs::create_directory_symlink(outside.path(), dev / "Out");
    fs::create_symlink(dev / "Docs" / "file.txt", dev / "Docs" / "link.txt");
    struct Case {
        const char* path;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"Out/a.jpg", "path leads outside the backup folder"},
        {"Out/new/deeper/a.jpg", "path leads outside the backup folder"},
        {"Docs/link.txt", "path leads outside the backup folder"},
        {"Docs/folder.txt", "a folder with that name already exists"},
        {"Docs/file.txt/below.jpg", "Not a directory"},
    };
    for (const auto& c : cases) {
        const auto adm = store_->admit("Phone1", path(c.path), 10);
        EXPECT_FALSE(adm.upload) << c.path;
        EXPECT_EQ(adm.refusal, c.reason) << c.path;
    }
    // A refusal after folders were made takes them away again, deepest first,
    // but never one that was there before.
    const auto adm = store_->admit("Phone1", path("Docs/New/a/b.jpg"), INT64_MAX);
    EXPECT_TRUE(adm.refusal.starts_with("not enough disk space (")) << adm.refusal;
    EXPECT_FALSE(fs::exists(dev / "Docs" / "New"));
    EXPECT_TRUE(fs::exists(dev / "Docs" / "file.txt"));
    {
        auto deep = store_->admit("Phone9", path("x/y/z/w.jpg"), 1);
        ASSERT_TRUE(deep.upload);
        deep.upload->discard();  // placed nothing
    }
    EXPECT_FALSE(fs::exists(dir_ / "Phone9"));
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(StoreTest, PlacementNewChangedSameAndVersionNames) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const fs::path target = dir_ / "Phone1" / "Photos" / "a.jpg";
    EXPECT_EQ(put("Phone1", "Photos/a.jpg", "one", T1), "new");
    EXPECT_EQ(put("Phone1", "Photos/a.jpg", "one", T1 + 5000), "same");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, (T1 + 5000) / 1000);
    ::utimensat(AT_FDCWD, target.c_str(), std::array<timespec, 2>{{{0, UTIME_NOW}, {T1 / 1000, 0}}}.data(), 0);
    EXPECT_EQ(put("Phone1", "Photos/a.jpg", "two", T1), "changed");
    EXPECT_EQ(put("Phone1", "Photos/a.jpg", "three", T1), "changed");
    EXPECT_EQ(test::read_file(target), "three");
    const fs::path versions = dir_ / ".previous-versions" / "Phone1" / "Photos";
    EXPECT_EQ(test::read_file(versions / "a (2024-05-01 13-45-10).jpg"), "one");
    EXPECT_EQ(test::read_file(versions / "a (2024-05-01 13-45-10) 2.jpg"), "two");
    // Dotfiles have no extension; a trailing dot is one.
    EXPECT_EQ(put("Phone1", "Photos/.nomedia", "a", T1), "new");
    EXPECT_EQ(put("Phone1", "Photos/.nomedia", "b", T1), "changed");
    EXPECT_TRUE(fs::exists(versions / ".nomedia (2024-05-01 13-45-10)"));
    EXPECT_TRUE(temp_files(dir_.path()).empty());
}

TEST_F(StoreTest, StoredTimesBeyondTheCalendarStillLetAFileChange) {
    // tmpfs holds any 64-bit time; most disk file systems stop in 2446.
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    test::TempDir shm;
    if (old != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    store_ = BackupStore::open(shm.path());
    const fs::path root = shm.path();
    const fs::path target = root / "Phone1" / "Photos" / "a.jpg";
    struct Case {
        std::int64_t seconds;
        const char* name;
    };
    const std::vector<Case> cases = {{400'000'000'000LL, "a (9999-12-31 23-59-59).jpg"},
                                     {-100'000'000'000LL, "a (0001-01-01 00-00-00).jpg"}};
    for (const auto& c : cases) {
        fs::remove_all(root / "Phone1");
        fs::remove_all(root / ".previous-versions");
        ASSERT_EQ(put("Phone1", "Photos/a.jpg", "old"), "new");
        const timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(c.seconds), 0}};
        struct stat st {};
        if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0 || ::stat(target.c_str(), &st) != 0 ||
            st.st_mtim.tv_sec != c.seconds) {
            GTEST_SKIP() << "this file system cannot hold the time " << c.seconds;
        }
        EXPECT_EQ(put("Phone1", "Photos/a.jpg", "new"), "changed");
        EXPECT_EQ(test::read_file(root / ".previous-versions" / "Phone1" / "Photos" / c.name), "old");
    }
}

TEST_F(StoreTest, VersionsFolderLinkedOutsideKeepsTheStoredCopy) {
    test::TempDir outside;
    EXPECT_EQ(put("Phone1", "Photos/a.jpg", "one"), "new");
    fs::create_directories(dir_ / ".previous-versions" / "Phone1");
    fs::create_directory_symlink(outside.path(), dir_ / ".previous-versions" / "Phone1" / "Photos");
    EXPECT_EQ(put("Phone1", "Photos/a.jpg", "two"), "failed: versions path leads outside the backup folder");
    EXPECT_EQ(test::read_file(dir_ / "Phone1" / "Photos" / "a.jpg"), "one");
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_TRUE(temp_files(dir_.path()).empty());
}

TEST_F(StoreTest, LinksThatStayInsideKeepWorking) {
    fs::create_directories(dir_ / "Phone2" / "Photos");
    fs::create_directories(dir_ / "Phone1");
    fs::create_directory_symlink(dir_ / "Phone2" / "Photos", dir_ / "Phone1" / "Absolute");
    fs::create_directory_symlink("../Phone2/Photos", dir_ / "Phone1" / "Relative");
    EXPECT_EQ(put("Phone1", "Absolute/a.jpg", "a"), "new");
    EXPECT_EQ(put("Phone1", "Relative/b.jpg", "b"), "new");
    EXPECT_EQ(test::read_file(dir_ / "Phone2" / "Photos" / "a.jpg"), "a");
    EXPECT_EQ(test::read_file(dir_ / "Phone2" / "Photos" / "b.jpg"), "b");
    // Both names lead to one file, and take turns on it.
    EXPECT_EQ(put("Phone1", "Relative/a.jpg", "a"), "same");
}

TEST_F(StoreTest, OneStorePerFolderInAProcess) {
    EXPECT_EQ(BackupStore::open(dir_.path()), store_);
    // A folder removed and made again is another folder, so another store.
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    const auto again = BackupStore::open(dir_.path());
    EXPECT_NE(again, store_);
    store_ = again;
    EXPECT_EQ(put("Phone1", "Photos/a.jpg", "a"), "new");
    EXPECT_EQ(again, BackupStore::open(dir_.path()));
}

TEST_F(StoreTest, TwoThreadsPlacingOnePathLoseNothing) {
    constexpr int ROUNDS = 30;
    std::vector<std::string> stored[2];
    auto writer = [&](int who) {
        for (int i = 0; i < ROUNDS; ++i) {
            const std::string content = std::to_string(who) + "-" + std::to_string(i);
            const std::string r = put("Shared", "Photos/same.jpg", content, T1);
            if (r == "new" || r == "changed") stored[who].push_back(content);
        }
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    std::multiset<std::string> found;
    found.insert(test::read_file(dir_ / "Shared" / "Photos" / "same.jpg"));
    for (const auto& e : fs::directory_iterator(dir_ / ".previous-versions" / "Shared" / "Photos")) {
        found.insert(test::read_file(e.path()));
    }
    EXPECT_EQ(found.size(), stored[0].size() + stored[1].size());
    for (const auto& list : stored) {
        for (const auto& c : list) EXPECT_EQ(found.count(c), 1u) << c;
    }
}

TEST_F(StoreTest, AFailedUploadNeverTakesAwayAFolderAnotherUploadIsUsing) {
    // One upload makes a new folder and then places nothing (a broken
    // connection, a refusal) while another upload into the same new folder
    // has already found it: the folder stays for as long as that one needs it.
    constexpr int ROUNDS = 300;
    int failed = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        const std::string folder = "New" + std::to_string(i) + "/x/";
        std::latch start(2);
        auto broken = std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            auto adm = store_->admit("Phone1", path(folder + "broken.bin"), 1);
            if (adm.upload) adm.upload->discard();
        });
        start.arrive_and_wait();
        const std::string result = put("Phone1", folder + "kept.bin", "kept");
        broken.get();
        if (result != "new") {
            ++failed;
            ADD_FAILURE() << "round " << i << ": " << result;
        } else {
            EXPECT_EQ(test::read_file(dir_ / "Phone1" / (folder + "kept.bin")), "kept");
        }
        if (failed > 3) break;
    }
    EXPECT_TRUE(temp_files(dir_.path()).empty());
}

TEST_F(StoreTest, TemporaryFilesGoWhenTheProcessEnds) {
    auto adm = store_->admit("Phone1", path("Photos/big.bin"), 3);
    ASSERT_TRUE(adm.upload);
    adm.upload->write("abc", 3);
    ASSERT_EQ(temp_files(dir_.path()).size(), 1u);
    BackupStore::discard_all_temporary_files();
    EXPECT_TRUE(temp_files(dir_.path()).empty());
    // The upload still in flight fails instead of placing a file.
    EXPECT_THROW(adm.upload->place(sha256("abc"), 0), StorageError);
    EXPECT_FALSE(fs::exists(dir_ / "Phone1" / "Photos" / "big.bin"));
    // And none is made any more.
    auto later = store_->admit("Phone1", path("Photos/late.bin"), 3);
    ASSERT_TRUE(later.upload);
    EXPECT_THROW(later.upload->place(sha256(""), 0), StorageError);
    EXPECT_TRUE(temp_files(dir_.path()).empty());
}

TEST(StoreSweep, LeftoversOfAnEarlierRunGoAndNothingElse) {
    test::TempDir dir;
    test::TempDir outside;
    const std::string stale = ".drisk-0123456789ab.part";
    test::write_file(dir / "Phone1" / "Photos" / stale, "partial");
    test::write_file(dir / "Phone1" / ("deep/" + std::string(40, 'd') + "/" + stale), "partial");
    const std::vector<std::string> kept = {".drisk-0123456789AB.part", ".drisk-0123456789a.part",
                                           ".drisk-0123456789abc.part", "x.drisk-0123456789ab.part",
                                           ".drisk-0123456789ab.part.jpg", ".drisk-0123456789ag.part"};
    for (const auto& k : kept) test::write_file(dir / "Phone1" / "Photos" / k, "mine");
    test::write_file(outside / stale, "not ours");
    test::write_file(outside / "sub" / stale, "not ours");
    fs::create_symlink(outside / stale, dir / "Phone1" / ".drisk-aaaaaaaaaaaa.part");
    fs::create_directory_symlink(outside / "sub", dir / "Phone1" / "Linked");
    fs::create_directories(dir / "Phone1" / "Folder" / stale);  // a folder of that name stays

    const auto store = BackupStore::open(dir.path());
    ASSERT_EQ(store->leftovers_swept().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(store->leftovers_swept().get(), 2u);
    EXPECT_FALSE(fs::exists(dir / "Phone1" / "Photos" / stale));
    for (const auto& k : kept) EXPECT_TRUE(fs::exists(dir / "Phone1" / "Photos" / k)) << k;
    EXPECT_TRUE(fs::exists(outside / stale));
    EXPECT_TRUE(fs::exists(outside / "sub" / stale));
    EXPECT_TRUE(fs::is_symlink(dir / "Phone1" / ".drisk-aaaaaaaaaaaa.part"));
    EXPECT_TRUE(fs::is_directory(dir / "Phone1" / "Folder" / stale));
}

}  // namespace
}  // namespace drisk
