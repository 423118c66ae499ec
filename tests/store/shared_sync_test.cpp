// One sync of the whole file system shared by the uploads placing at one
// moment: nobody answered before the sync that covers them, one sync for all
// who wait, a failed sync fails each of them, and the switch between that and
// one fsync per file and folder by how many place at once.
#include "service/errors.h"
#include "service/store/shared_sync.h"
#include "store_fixture.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace drisk {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr auto LIMIT = seconds(60);

// A sync step that holds its callers until opened, counting them.
class Gate {
public:
    // The step: waits (bounded) until open, then answers `result`.
    int pass(int result) {
        std::unique_lock lk(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait_for(lk, LIMIT, [&] { return open_; });
        return result;
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait_entered(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, LIMIT, [&] { return entered_ >= n; });
    }
    int entered() {
        std::lock_guard lk(mu_);
        return entered_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int entered_ = 0;
};

TEST(SharedSync, CallersWaitingTogetherShareOneSyncAndAFailureFailsEveryoneItMayHaveTouched) {
    test::TempDir dir;
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        int first_result, later_result;
        bool callers_fail;
    };
    // A sync that fails while callers wait fails them too, even when the sync
    // that covers them would work: the first may have written their data
    // back, and a writeback error is reported once.
    for (const Case c : {Case{0, 0, false}, Case{EIO, 0, true}}) {
        Gate gate;
        std::atomic<int> calls{0};
        test::TestEnv env;
        SharedSync sync(fd, env, [&](int) { return ++calls == 1 ? gate.pass(c.first_result) : c.later_result; });
        auto first = std::async(std::launch::async, [&] { sync.sync(); });
        ASSERT_TRUE(gate.wait_entered(1));
        constexpr int CALLERS = 6;
        std::atomic<int> returned{0}, failed{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < CALLERS; ++i) {
            callers.emplace_back([&] {
                try {
                    sync.sync();
                } catch (const StorageError&) {
                    ++failed;
                }
                ++returned;
            });
        }
        // The first is in its sync, every other caller waits for the next.
        ASSERT_TRUE(env.wait_for_waiters(CALLERS));
        EXPECT_EQ(returned.load(), 0) << "a caller returned before a sync that began after its call";
        gate.open();
        for (auto& t : callers) t.join();
        if (c.first_result != 0) {
            EXPECT_THROW(first.get(), StorageError);
        } else {
            EXPECT_NO_THROW(first.get());
        }
        EXPECT_EQ(failed.load(), c.callers_fail ? CALLERS : 0);
        // Failed at once, or all covered by the one sync that began after them.
        EXPECT_EQ(calls.load(), c.callers_fail ? 1 : 2);
        EXPECT_NO_THROW(sync.sync());  // the next one is its own
    }
    ::close(fd);
}

// A store whose uploads share their syncs from `from` placing at once, with
// every sync of either kind recorded through its Env: the syncs of the whole
// file system, and the folders' own fsyncs (not the flush that ends a sync
// of the whole file system, nor a file's).
struct SyncRecorder {
    Gate gate;
    bool gated_syncfs = false;
    bool gated_fsync = false;
    int syncfs_result = 0;
    test::TestEnv env;  // nothing unwritten on the machine unless a test says so

    std::mutex mu;
    int clock = 0;
    struct Span {
        int start, end;
        std::set<std::string> visible;  // targets with their name when it began
    };
    std::vector<Span> syncfs_spans;
    int fsyncs = 0;
    std::vector<fs::path> targets;

    SyncRecorder() {
        env.unwritten = 0;
        env.on_syncfs = [this](int fd) {
            Span span;
            {
                std::lock_guard lk(mu);
                span.start = ++clock;
                for (const auto& t : targets) {
                    if (fs::exists(t)) span.visible.insert(t.string());
                }
            }
            int err = gated_syncfs ? gate.pass(syncfs_result) : syncfs_result;
            if (err == 0 && ::syncfs(fd) != 0) err = errno;
            std::lock_guard lk(mu);
            span.end = ++clock;
            syncfs_spans.push_back(span);
            flush_of_sync = true;
            return err;
        };
        env.on_fsync = [this](int fd) {
            struct stat st {};
            if (std::exchange(flush_of_sync, false) || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
                return ::fsync(fd) == 0 ? 0 : errno;
            }
            {
                std::lock_guard lk(mu);
                ++fsyncs;
            }
            if (gated_fsync) gate.pass(0);
            return ::fsync(fd) == 0 ? 0 : errno;
        };
    }
    static StoreOptions options(std::size_t from) {
        StoreOptions o;
        o.shared_sync_from = from;
        return o;
    }
    // The store's fsync right after its syncfs, on the same thread.
    static thread_local bool flush_of_sync;
    int now() {
        std::lock_guard lk(mu);
        return ++clock;
    }
    // Whether a sync that began with `target` named ended before `when`.
    bool covered(const fs::path& target, int when) {
        std::lock_guard lk(mu);
        for (const auto& s : syncfs_spans) {
            if (s.end < when && s.visible.contains(target.string())) return true;
        }
        return false;
    }
    std::size_t syncfs_calls() {
        std::lock_guard lk(mu);
        return syncfs_spans.size();
    }
    int fsync_calls() {
        std::lock_guard lk(mu);
        return fsyncs;
    }
};

thread_local bool SyncRecorder::flush_of_sync = false;

constexpr int UPLOADS = 6;

std::string content_of(int i) { return "photo " + std::to_string(i); }

TEST(StoreSharedSync, NoUploadIsNamedOrAnsweredBeforeTheSyncThatCoversItAndOneSyncServesAllWhoWait) {
    test::TempDir dir;
    SyncRecorder rec;
    rec.gated_syncfs = true;
    for (int i = 0; i < UPLOADS; ++i) rec.targets.push_back(dir / "Phone1" / "P" / ("f" + std::to_string(i) + ".jpg"));
    const auto store = BackupStore::open(dir.path(), rec.env, SyncRecorder::options(1));
    std::atomic<int> returned{0};
    std::vector<std::future<std::pair<std::string, int>>> uploads;
    for (int i = 0; i < UPLOADS; ++i) {
        uploads.push_back(std::async(std::launch::async, [&, i] {
            auto r = test::StoreTest::put_into(*store, "Phone1", "P/f" + std::to_string(i) + ".jpg", content_of(i));
            const int when = rec.now();
            ++returned;
            return std::make_pair(r, when);
        }));
    }
    // One upload's data sync is under way and held; all the others wait.
    ASSERT_TRUE(rec.env.wait_for_waiters_on_one(UPLOADS - 1));
    EXPECT_EQ(returned.load(), 0);
    for (const auto& t : rec.targets) EXPECT_FALSE(fs::exists(t)) << t << " was named before its data was synced";
    rec.gate.open();
    for (int i = 0; i < UPLOADS; ++i) {
        const auto [result, when] = uploads[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(result, "new");
        EXPECT_EQ(test::read_file(rec.targets[static_cast<std::size_t>(i)]), content_of(i));
        EXPECT_TRUE(rec.covered(rec.targets[static_cast<std::size_t>(i)], when))
            << "upload " << i << " was answered before a sync that began after its name was given";
    }
    // The first one's data, then one for all the others' data; the names
    // share what they can: a sync for each step of each would be twice as many.
    EXPECT_LE(rec.syncfs_calls(), static_cast<std::size_t>(UPLOADS + 2));
    EXPECT_EQ(rec.fsync_calls(), 0) << "a folder was synced one by one as well";
    EXPECT_TRUE(test::StoreTest::temp_files(dir.path()).empty());
}

TEST(StoreSharedSync, AFailedSharedSyncFailsEveryUploadItCoveredAndNamesNoneOfThem) {
    test::TempDir dir;
    SyncRecorder rec;
    rec.gated_syncfs = true;
    rec.syncfs_result = EIO;
    const auto store = BackupStore::open(dir.path(), rec.env, SyncRecorder::options(1));
    std::vector<std::future<std::string>> uploads;
    for (int i = 0; i < UPLOADS; ++i) {
        uploads.push_back(std::async(std::launch::async, [&, i] {
            return test::StoreTest::put_into(*store, "Phone1", "P/f" + std::to_string(i) + ".jpg", content_of(i));
        }));
    }
    // Every other upload queued behind the one sync under way.
    ASSERT_TRUE(rec.env.wait_for_waiters_on_one(UPLOADS - 1));
    rec.gate.open();
    for (auto& u : uploads) EXPECT_EQ(u.get(), "failed: Input/output error");
    EXPECT_EQ(rec.syncfs_calls(), 1u);
    // Nothing that a check would take for stored, and no temporary file.
    for (int i = 0; i < UPLOADS; ++i) EXPECT_FALSE(fs::exists(dir / "Phone1" / "P" / ("f" + std::to_string(i) + ".jpg")));
    EXPECT_TRUE(test::StoreTest::temp_files(dir.path()).empty());
}

// A failure of the sync after the stored copy moved aside or after the new
// file got its name, in either way of syncing: the name is taken back (a
// changed file's old copy stays in the versions folder), and the next upload
// of the file stores it.
TEST(StoreSharedSync, AFailedSyncAfterTheNameWasGivenLeavesNothingNamed) {
    enum class Fails { names, versions };
    struct Case {
        const char* what;
        std::size_t shared_from;  // 1: always shared; 0: never
        bool changed;
        Fails fails;
    };
    const Case cases[] = {
        {"shared, new file: the sync of its name", 1, false, Fails::names},
        {"shared, changed file: the sync of its name", 1, true, Fails::names},
        {"shared, changed file: the sync of the old copy's move", 1, true, Fails::versions},
        {"one by one, new file: its folder's fsync", 0, false, Fails::names},
        {"one by one, changed file: its folder's fsync", 0, true, Fails::names},
        {"one by one, changed file: the versions folder's fsync", 0, true, Fails::versions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path target = dir / "Phone1" / "P" / "a.jpg";
        const fs::path kept = dir / ".previous-versions" / "Phone1" / "P";
        std::atomic<bool> armed{false};
        // The syncs that begin in the state named by the case fail.
        const auto step = [&](int) {
            if (!armed) return 0;
            const bool named = fs::exists(target) && test::read_file(target) == "new content";
            const bool moved = !fs::exists(target) && fs::exists(kept);
            return (c.fails == Fails::names ? named : moved) ? EIO : 0;
        };
        test::TestEnv env;
        env.unwritten = 0;
        (c.shared_from != 0 ? env.on_syncfs : env.on_fsync) = step;
        StoreOptions options;
        options.shared_sync_from = c.shared_from;
        const auto store = BackupStore::open(dir.path(), env, options);
        if (c.changed) {
            ASSERT_EQ(test::StoreTest::put_into(*store, "Phone1", "P/a.jpg", "old"), "new");
        }
        armed = true;
        EXPECT_EQ(test::StoreTest::put_into(*store, "Phone1", "P/a.jpg", "new content"), "failed: Input/output error");
        EXPECT_FALSE(fs::exists(target)) << "a file the phone was told is not stored has its name";
        EXPECT_EQ(fs::exists(kept), c.changed);
        EXPECT_TRUE(test::StoreTest::temp_files(dir.path()).empty());
        armed = false;
        EXPECT_EQ(test::StoreTest::put_into(*store, "Phone1", "P/a.jpg", "new content"), "new");
        EXPECT_EQ(test::read_file(target), "new content");
    }
}

TEST(StoreSharedSync, SyncsAreSharedOnlyWhileEnoughUploadsPlaceAtOnce) {
    test::TempDir dir;
    SyncRecorder rec;
    rec.gated_fsync = true;
    const auto store = BackupStore::open(dir.path(), rec.env, SyncRecorder::options(3));
    const auto put = [&](const std::string& path) {
        return std::async(std::launch::async, [&, path] { return test::StoreTest::put_into(*store, "Phone1", path, path); });
    };
    // Two uploads hold their folders' fsyncs: two place at once, below the mark.
    auto a = put("A/a.jpg");
    ASSERT_TRUE(rec.gate.wait_entered(1));
    auto b = put("B/b.jpg");
    ASSERT_TRUE(rec.gate.wait_entered(2));
    EXPECT_EQ(rec.syncfs_calls(), 0u);
    // A third one makes three: its syncs are shared, and it is answered while
    // the other two still wait for theirs.
    EXPECT_EQ(put("C/c.jpg").get(), "new");
    EXPECT_EQ(rec.syncfs_calls(), 2u);  // its data, then its name
    EXPECT_EQ(rec.gate.entered(), 2);
    rec.gate.open();
    EXPECT_EQ(a.get(), "new");
    EXPECT_EQ(b.get(), "new");
    // Alone again: one by one.
    const int fsyncs = rec.fsync_calls();
    EXPECT_EQ(put("D/d.jpg").get(), "new");
    EXPECT_EQ(rec.syncfs_calls(), 2u);
    EXPECT_GT(rec.fsync_calls(), fsyncs);
}

// A sync of the whole file system would write another program's large copy
// too: with much unwritten on the machine, however many place at once, each
// syncs its own.
TEST(StoreSharedSync, SyncsAreNotSharedWhileMuchIsUnwrittenOnTheMachine) {
    for (const std::uint64_t unwritten : {std::uint64_t{0}, BackupStore::SHARED_SYNC_UNWRITTEN + 1}) {
        test::TempDir dir;
        SyncRecorder rec;
        rec.env.unwritten = static_cast<std::int64_t>(unwritten);
        const auto store = BackupStore::open(dir.path(), rec.env, SyncRecorder::options(1));
        EXPECT_EQ(test::StoreTest::put_into(*store, "Phone1", "A/a.jpg", "a"), "new");
        EXPECT_EQ(rec.syncfs_calls() > 0, unwritten == 0) << unwritten;
        EXPECT_EQ(rec.fsync_calls() > 0, unwritten != 0) << unwritten;
    }
}

}  // namespace
}  // namespace drisk
