// One folder fsync shared by many callers, and never an answer before the
// fsync that covers it.
#include "service/errors.h"
#include "service/store/folder_sync.h"
#include "test_env.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace drisk {
namespace {

TEST(FolderSync, EveryCallerReturnsAfterAnFsyncThatBeganAfterItsCallAndFewerAreIssued) {
    test::TempDir dir;
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A shared counter stands in for time: every increment gives a distinct number, so events in
    // different threads can be ordered without relying on timer resolution.
    std::atomic<int> clock{0};
    std::mutex mu;
    struct Span {
        int start, end;
    };
    std::vector<Span> spans;
    test::TestEnv env;
    env.on_fsync = [&](int) {
        const int start = ++clock;
        // Keeps each fsync running long enough for other callers to arrive and share the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const int end = ++clock;
        // The span is recorded before the hook returns, so a caller released by this fsync finds
        // it in the list.
        std::lock_guard lk(mu);
        spans.push_back({start, end});
        return 0;
    };
    FolderSync syncs(env);
    constexpr int THREADS = 8;
    constexpr int CALLS = 40;
    std::atomic<int> uncovered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < CALLS; ++i) {
                const int before = ++clock;  // the rename happened by now
                syncs.sync(fd);
                const int after = ++clock;
                std::lock_guard lk(mu);
                bool covered = false;
                // With before 5 and after 9, a span of 7 to 8 covers the call. One starting at 4
                // does not, even if it ends at 8, since it may have missed the rename.
                for (const auto& s : spans) covered = covered || (s.start > before && s.end < after);
                if (!covered) ++uncovered;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(uncovered.load(), 0);
    // One fsync per call would make 320 spans, so even a single shared one passes.
    EXPECT_LT(spans.size(), static_cast<std::size_t>(THREADS * CALLS)) << "no fsync was shared";
    ::close(fd);
}

TEST(FolderSync, AFailedFsyncIsEveryCoveredCallersFailure) {
    test::TempDir dir;
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int calls = 0;
    test::TestEnv env;
    // Only the first fsync fails, with EIO. The second call must run an fsync of its own and
    // succeed, which shows that the error does not stick to the folder.
    env.on_fsync = [&](int) { return ++calls == 1 ? EIO : 0; };
    FolderSync syncs(env);
    EXPECT_THROW(syncs.sync(fd), StorageError);
    EXPECT_NO_THROW(syncs.sync(fd));  // the next one is its own
    ::close(fd);
}

}  // namespace
}  // namespace drisk
