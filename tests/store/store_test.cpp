// The store on its own: admission, placement, previous versions, folders
// made for nothing, and the temporary files of the process.
#include "store_fixture.h"
#include "test_env.h"

#include "service/store/leftover_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <climits>
#include <set>
#include <cstdlib>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <algorithm>
#include <atomic>
#include <map>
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
    const auto memory = test::memory_temp_dir();
    const test::TempDir& shm = *memory;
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

// Both forms of temporary file, each on a folder of its own: without a name
// (where the file system can) and named, its place written down first.
struct Form {
    const char* name;
    bool named;
};
const std::vector<Form> FORMS = {{"unnamed", false}, {"named", true}};

std::shared_ptr<BackupStore> open_store(const fs::path& dir, bool named) {
    StoreOptions options;
    options.named_temporaries = named;
    return BackupStore::open(dir, Env::system(), options);
}

TEST_F(StoreTest, TemporaryFilesGoWhenTheProcessEnds) {
    for (const auto& form : FORMS) {
        SCOPED_TRACE(form.name);
        test::TempDir dir;
        const auto store = open_store(dir.path(), form.named);
        if (!form.named && !store->unnamed_temporaries()) GTEST_SKIP() << "no unnamed files on this file system";
        auto adm = store->admit("Phone1", path("Photos/big.bin"), 3);
        ASSERT_TRUE(adm.upload);
        adm.upload->write("abc", 3);
        // A named file is written down while it exists; an unnamed one has
        // nothing to show or to write down.
        ASSERT_EQ(temp_files(dir.path()).size(), form.named ? 1u : 0u);
        const Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto in_flight = temporary_files_in_flight(root.get());
        ASSERT_EQ(in_flight.size(), form.named ? 1u : 0u);
        if (form.named) {
            EXPECT_EQ(dir / *in_flight.begin(), temp_files(dir.path())[0]);
        }
        BackupStore::discard_all_temporary_files();
        EXPECT_TRUE(temp_files(dir.path()).empty());
        EXPECT_TRUE(temporary_files_in_flight(root.get()).empty());
        // The upload still in flight fails instead of placing a file.
        EXPECT_THROW(adm.upload->place(sha256("abc"), 0), StorageError);
        EXPECT_FALSE(fs::exists(dir / "Phone1" / "Photos" / "big.bin"));
        // And none is made any more.
        auto later = store->admit("Phone1", path("Photos/late.bin"), 3);
        ASSERT_TRUE(later.upload);
        EXPECT_THROW(later.upload->place(sha256(""), 0), StorageError);
        EXPECT_TRUE(temp_files(dir.path()).empty());
    }
}

// A file system like FAT refuses unnamed files, renames that refuse to
// replace and hard links: the store sees so itself, writes named temporary
// files (written down first), places by testing the name and renaming,
// never over an entry, and the named files of uploads in flight go when the
// process ends.
TEST(StoreOnFat, NamedTemporariesAndPlacementsWithoutNoReplaceOrLinks) {
    test::TempDir dir;
    test::TestEnv fat;
    fat.fat_like = true;
    const auto store = BackupStore::open(dir.path(), fat);
    EXPECT_FALSE(store->unnamed_temporaries());
    EXPECT_TRUE(StoreTest::temp_files(dir.path()).empty()) << "the probe left a file";

    EXPECT_EQ(StoreTest::put_into(*store, "Phone1", "Photos/a.jpg", "one"), "new");
    EXPECT_EQ(StoreTest::put_into(*store, "Phone1", "Photos/a.jpg", "two"), "changed");
    EXPECT_EQ(test::read_file(dir / "Phone1" / "Photos" / "a.jpg"), "two");
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(dir / ".previous-versions" / "Phone1" / "Photos")) {
        kept.push_back(test::read_file(e.path()));
    }
    EXPECT_EQ(kept, std::vector<std::string>{"one"});

    // An entry that appears under the name meanwhile is kept as an old copy,
    // never replaced.
    auto adm = store->admit("Phone1", StoreTest::path("Photos/b.jpg"), 3);
    ASSERT_TRUE(adm.upload);
    adm.upload->write("new", 3);
    const auto named = StoreTest::temp_files(dir.path());
    ASSERT_EQ(named.size(), 1u);
    const Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(temporary_files_in_flight(root.get()).size(), 1u) << "the named file was not written down";
    test::write_file(dir / "Phone1" / "Photos" / "b.jpg", "theirs");
    EXPECT_EQ(StoreTest::status_text(adm.upload->place(sha256("new"), 0)), "changed");
    adm.upload->discard();
    EXPECT_EQ(test::read_file(dir / "Phone1" / "Photos" / "b.jpg"), "new");
    kept.clear();
    for (const auto& e : fs::directory_iterator(dir / ".previous-versions" / "Phone1" / "Photos")) {
        kept.push_back(test::read_file(e.path()));
    }
    std::ranges::sort(kept);
    EXPECT_EQ(kept, (std::vector<std::string>{"one", "theirs"}));
    EXPECT_TRUE(StoreTest::temp_files(dir.path()).empty());

    // The process ends with an upload in flight: its named file goes with it.
    auto late = store->admit("Phone1", StoreTest::path("Videos/long.mp4"), 1 << 20);
    ASSERT_TRUE(late.upload);
    late.upload->write("v", 1);
    ASSERT_EQ(StoreTest::temp_files(dir.path()).size(), 1u);
    BackupStore::discard_all_temporary_files();
    EXPECT_TRUE(StoreTest::temp_files(dir.path()).empty());
    EXPECT_TRUE(temporary_files_in_flight(root.get()).empty());
    EXPECT_THROW(late.upload->place(sha256("v"), 0), StorageError);
    EXPECT_FALSE(fs::exists(dir / "Phone1" / "Videos" / "long.mp4"));
}

TEST_F(StoreTest, BothFormsPlaceAndLeaveNothingBehind) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    for (const auto& form : FORMS) {
        SCOPED_TRACE(form.name);
        test::TempDir dir;
        store_ = open_store(dir.path(), form.named);
        EXPECT_EQ(store_->unnamed_temporaries(), !form.named && store_->unnamed_temporaries());
        EXPECT_EQ(put("Phone1", "Photos/a.jpg", "one", T1), "new");
        EXPECT_EQ(put("Phone1", "Photos/a.jpg", "one", T1), "same");
        EXPECT_EQ(put("Phone1", "Photos/a.jpg", "two", T1), "changed");
        EXPECT_EQ(test::read_file(dir / "Phone1" / "Photos" / "a.jpg"), "two");
        EXPECT_EQ(test::read_file(dir / ".previous-versions" / "Phone1" / "Photos" / "a (2024-05-01 13-45-10).jpg"),
                  "one");
        // A file is only ever added under its name, never over one that
        // appeared meanwhile.
        auto adm = store_->admit("Phone1", path("Photos/b.jpg"), 1);
        ASSERT_TRUE(adm.upload);
        adm.upload->write("b", 1);
        test::write_file(dir / "Phone1" / "Photos" / "b.jpg", "local");
        EXPECT_EQ(status_text(adm.upload->place(sha256("b"), 0)), "changed");
        adm.upload->discard();
        EXPECT_EQ(test::read_file(dir / "Phone1" / "Photos" / "b.jpg"), "b");
        EXPECT_TRUE(temp_files(dir.path()).empty());
        const fs::path records = dir / ".drisk-temporary-files";
        EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records));
    }
}

// A phone may name its files anything the path rules allow, the server's own
// names included: what a crash leaves behind is told apart by what the
// server wrote down, never by a name.
TEST(StoreSweep, ACrashLeavesNothingBehindAndAPhonesFileOfAnyNameStays) {
    for (const auto& form : FORMS) {
        SCOPED_TRACE(form.name);
        test::TempDir dir;
        const std::vector<std::string> names = {".drisk-0123456789ab.part", ".drisk-backup-folder",
                                                ".drisk-temporary-files", ".drisk-probe-0123456789ab"};
        const std::vector<std::string> folders = {"Photos/", "Photos/a/b/", "Deep/1/2/3/4/5/6/7/8/"};
        std::map<std::string, std::string> stored;
        {
            const auto store = open_store(dir.path(), form.named);
            for (const auto& f : folders) {
                for (const auto& n : names) {
                    const std::string p = f + n;
                    stored[p] = "phone's own " + p;
                    EXPECT_EQ(StoreTest::put_into(*store, "Phone1", p, stored[p]), "new") << p;
                }
            }
        }
        auto part_files = [&] {
            std::size_t n = 0;
            for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
                if (e.is_regular_file() && e.path().filename().string().ends_with(".part")) ++n;
            }
            return n;
        };
        // A process that ends in the middle of two uploads, one of them deep.
        const int status = test::in_child_with_fd_limit(1024, [&] {
            const auto store = open_store(dir.path(), form.named);
            auto a = store->admit("Phone1", *DevicePath::parse("Photos/big.bin"), 10);
            auto b = store->admit("Phone2", *DevicePath::parse("x/y/z/w/big.bin"), 10);
            if (!a.upload || !b.upload) return 1;
            a.upload->write("partial", 7);
            b.upload->write("partial", 7);
            ::_exit(0);  // no clean-up at all, as after a kill
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(part_files(), folders.size() + (form.named ? 2u : 0u));
        for (int start = 0; start < 2; ++start) {
            const auto store = open_store(dir.path(), form.named);
            EXPECT_EQ(store->leftovers_swept(), start == 0 && form.named ? 2u : 0u);
            BackupStore::CheckBatch check(*store, "Phone1");
            for (const auto& [p, content] : stored) {
                EXPECT_EQ(test::read_file(dir / "Phone1" / p), content) << p;
                EXPECT_EQ(check.need(p, static_cast<std::int64_t>(content.size()), 0), NEED_NO) << p;
            }
        }
        // Only the phone's own files have such names now.
        EXPECT_EQ(part_files(), folders.size());
        EXPECT_FALSE(fs::exists(dir / "Phone2" / "x" / "y" / "z" / "w" / "big.bin"));
    }
}

FolderId id_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return folder_id(st);
}

// Every folder fsync of a store, in order.
struct FsyncRecorder : EnvWrapper {
    FsyncRecorder() : EnvWrapper(Env::system()) {}
    std::mutex mu;
    std::vector<FolderId> calls;

    int fail_in = 0;  // the fail_in-th folder fsync from now fails with EIO

    int fsync(int fd) override {
        struct stat st {};
        ::fstat(fd, &st);
        if (S_ISDIR(st.st_mode)) {
            std::lock_guard lk(mu);
            calls.push_back(folder_id(st));
            if (fail_in > 0 && --fail_in == 0) {
                errno = EIO;
                return -1;
            }
        }
        return EnvWrapper::fsync(fd);
    }
    std::vector<FolderId> since(std::size_t from) {
        std::lock_guard lk(mu);
        return {calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())), calls.end()};
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return calls.size();
    }
};

bool contains(const std::vector<FolderId>& v, FolderId id) { return std::find(v.begin(), v.end(), id) != v.end(); }

TEST(StoreDurability, ANewFolderIsDurableBeforeAnyFileInItIsAnsweredWhicheverUploadMadeIt) {
    test::TempDir dir;
    FsyncRecorder fsyncs;
    const auto store = BackupStore::open(dir.path(), fsyncs);
    const fs::path dev = dir / "Phone1";
    // One connection makes the folders and is still receiving its big file...
    auto big = store->admit("Phone1", *DevicePath::parse("A/B/C/big.bin"), 2);
    ASSERT_TRUE(big.upload);
    big.upload->write("b", 1);
    // ...while another places a small file in them and is answered.
    EXPECT_EQ(StoreTest::put_into(*store, "Phone1", "A/B/C/small.jpg", "small"), "new");
    const auto before_answer = fsyncs.since(0);
    // Each made folder's entry is synced in its parent: the backup folder
    // holds the device folder's, and so on down to C's in B.
    for (const fs::path& parent : {dir.path(), dev, dev / "A", dev / "A" / "B", dev / "A" / "B" / "C"}) {
        EXPECT_TRUE(contains(before_answer, id_of(parent))) << parent << " was not synced before the answer";
    }
    // The maker, done later, syncs only its own file's folder: the way up is
    // known durable and not paid for again.
    const std::size_t mark = fsyncs.count();
    big.upload->write("g", 1);
    EXPECT_EQ(StoreTest::status_text(big.upload->place(sha256("bg"), 0)), "new");
    big.upload->discard();
    EXPECT_EQ(fsyncs.since(mark), std::vector<FolderId>{id_of(dev / "A" / "B" / "C")});

    // The same for the new folders of an old copy.
    const std::size_t mark2 = fsyncs.count();
    EXPECT_EQ(StoreTest::put_into(*store, "Phone1", "A/B/C/small.jpg", "changed"), "changed");
    const auto versions = fsyncs.since(mark2);
    const fs::path pv = dir / ".previous-versions";
    for (const fs::path& parent : {dir.path(), pv, pv / "Phone1", pv / "Phone1" / "A", pv / "Phone1" / "A" / "B",
                                   pv / "Phone1" / "A" / "B" / "C"}) {
        EXPECT_TRUE(contains(versions, id_of(parent))) << parent << " was not synced before the answer";
    }
}

TEST(StoreDurability, AFailedSyncOnTheWayUpFailsTheUploadAndTheNextOneSyncsAgain) {
    test::TempDir dir;
    FsyncRecorder fsyncs;
    const auto store = BackupStore::open(dir.path(), fsyncs);
    EXPECT_EQ(StoreTest::put_into(*store, "Phone1", "Old/a.jpg", "a"), "new");
    // The file's own folder first, then the way up: the second one fails.
    fsyncs.fail_in = 2;
    EXPECT_EQ(StoreTest::put_into(*store, "Phone1", "Old/New/b.jpg", "b"), "failed: Input/output error");
    const std::size_t mark = fsyncs.count();
    EXPECT_EQ(StoreTest::put_into(*store, "Phone1", "Old/New/c.jpg", "c"), "new");
    EXPECT_TRUE(contains(fsyncs.since(mark), id_of(dir / "Phone1" / "Old")));
}

// A path the rules allow, of 1,100 new folders (2.2 KB): stored under the
// usual limit of 1,024 descriptors, and taken away again when refused.
TEST(StoreDepth, ADeepPathIsStoredAndRemovedWithAFewDescriptors) {
    // In memory: thousands of folders made and removed on a busy disk take
    // long, and only descriptors matter here.
    const auto memory = test::memory_temp_dir();
    const test::TempDir& dir = *memory;
    std::string deep;
    for (int i = 0; i < 1100; ++i) deep += "d/";
    const int status = test::in_child_with_fd_limit(1024, [&] {
        // Descriptors are the point here, not the 2,200 folder syncs.
        struct NoFolderSyncs : EnvWrapper {
            NoFolderSyncs() : EnvWrapper(Env::system()) {}
            int fsync(int fd) override {
                struct stat st {};
                return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EnvWrapper::fsync(fd);
            }
        } env;
        const auto store = BackupStore::open(dir.path(), env);
        if (StoreTest::put_into(*store, "Phone1", deep + "f.bin", "deep") != "new") return 1;
        if (StoreTest::put_into(*store, "Phone1", deep + "f.bin", "deeper") != "changed") return 2;
        // Refused after its folders were made: every one of them goes.
        auto refused = store->admit("Phone2", *DevicePath::parse(deep + "f.bin"), INT64_MAX);
        if (refused.upload || !refused.refusal.starts_with("not enough disk space")) return 3;
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(dir / "Phone2"));
    // Read back one level at a time: the path is longer than the system
    // takes in one piece.
    int fd = ::open((dir / "Phone1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 1100 && fd >= 0; ++i) {
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    const int file = ::openat(fd, "f.bin", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    char buf[16] = {};
    EXPECT_EQ(::read(file, buf, sizeof buf), 6);
    ::close(file);
    EXPECT_EQ(std::string(buf), "deeper");
}

TEST(StoreDepth, AnotherUploadFinishesWhileADeepRefusedUploadIsTakenAway) {
    const auto memory = test::memory_temp_dir();
    const test::TempDir& dir = *memory;
    std::promise<void> paused_promise, go_on_promise;
    auto paused = paused_promise.get_future();
    auto go_on = go_on_promise.get_future().share();
    // Counts the folders taken away, and holds still on the way up from
    // the first one to the next (outside the store's locks).
    struct Removals : EnvWrapper {
        Removals() : EnvWrapper(Env::system()) {}
        std::atomic<int> removed{0};
        std::function<void()> between;
        int unlinkat(int dir, const char* name, int flags) override {
            const int r = EnvWrapper::unlinkat(dir, name, flags);
            if (r == 0 && (flags & AT_REMOVEDIR) != 0) ++removed;
            return r;
        }
        int openat(int dir, const char* name, int flags, mode_t mode) override {
            if (std::string_view(name) == ".." && removed.load() == 1 && between) std::exchange(between, nullptr)();
            return EnvWrapper::openat(dir, name, flags, mode);
        }
    } env;
    env.between = [&] {
        paused_promise.set_value();
        go_on.wait_for(std::chrono::seconds(60));
    };
    std::atomic<int>& removed = env.removed;
    const auto store = BackupStore::open(dir.path(), env);
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "d/";
    auto cleanup = std::async(std::launch::async, [&] {
        return store->admit("Phone1", *DevicePath::parse(deep + "f.bin"), INT64_MAX).refusal;
    });
    ASSERT_EQ(paused.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The removal is under way and holds still: the other phone's upload
    // still runs from its admission to its answer.
    auto other = std::async(std::launch::async, [&] { return StoreTest::put_into(*store, "Phone2", "Photos/a.jpg", "a"); });
    const bool finished = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    go_on_promise.set_value();
    ASSERT_TRUE(finished) << "an upload waited for another's folders to be taken away";
    EXPECT_EQ(other.get(), "new");
    EXPECT_TRUE(cleanup.get().starts_with("not enough disk space"));
    EXPECT_EQ(removed.load(), 301);
    EXPECT_FALSE(fs::exists(dir / "Phone1"));
}

}  // namespace
}  // namespace drisk
