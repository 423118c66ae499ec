#pragma once
// An Env for tests: clocks that move only when told, and file calls that
// fail on demand (a full disk, a file system that refuses unnamed files and
// renames without replacing, as FAT does), over the system's own calls.
#include "service/env.h"
#include "service/store/fd.h"
#include "service/thread_annotations.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace drisk::test {

class TestEnv : public EnvWrapper {
public:
    explicit TestEnv(Env& target = Env::system());

    // The clocks, both moved by advance(); the wall clock starts at the
    // target's time when made, the steady one at a fixed point.
    std::int64_t wall_ns() override EXCLUDES(mu_);
    SteadyTime steady() override EXCLUDES(mu_);
    // Moves both clocks on and wakes every wait through this Env, so a wait
    // whose deadline has now passed returns.
    void advance(std::chrono::nanoseconds d) EXCLUDES(mu_);
    void set_wall_s(std::int64_t seconds) EXCLUDES(mu_);
    // Waits for a notification or for advance() to pass `until`; never
    // waits on the real clock.
    bool wait_until(std::condition_variable_any& cv, Mutex& mu, SteadyTime until) override REQUIRES(mu) EXCLUDES(mu_);
    // Waits through this Env now, and with a deadline now.
    std::size_t waiting() EXCLUDES(mu_);
    std::size_t waiting_with_deadline() EXCLUDES(mu_);
    // Waits (bounded in real time) until at least `n` waits are under way
    // (`with_deadline`: waits with a deadline, which an advance() reaches).
    bool wait_for_waiters(std::size_t n, bool with_deadline = false,
                          std::chrono::seconds limit = std::chrono::seconds(60)) EXCLUDES(mu_);
    // The same for `n` waits on one condition: callers queued behind one
    // thing, apart from whatever else (an index's writer) waits meanwhile.
    bool wait_for_waiters_on_one(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) EXCLUDES(mu_);

    // Failures on demand: 0 for none, else the errno each such call fails with.
    std::atomic<int> write_error{0};   // write() of content
    std::atomic<int> rename_error{0};  // every rename
    // A FAT-like file system: no unnamed files (EOPNOTSUPP), no rename that
    // refuses to replace (EINVAL), no hard links (EPERM).
    std::atomic<bool> fat_like{false};
    // The free space fstatvfs() reports, in bytes (of 4 KiB blocks); unset:
    // the real one.
    std::atomic<std::int64_t> free_bytes{-1};
    // Unset: the machine's own figure.
    std::atomic<std::int64_t> unwritten{-1};
    // In place of the system's fsync and syncfs when set (before use):
    // return 0 or an errno.
    std::function<int(int fd)> on_fsync;
    std::function<int(int fd)> on_syncfs;

    int openat(int dir, const char* name, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, std::size_t n) override;
    int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override;
    int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override;
    int fstatvfs(int fd, struct statvfs* out) override;
    int fsync(int fd) override;
    int syncfs(int fd) override;
    // Waits for the descriptors' events or for advance() to pass `until`.
    int poll(struct pollfd* fds, nfds_t n, SteadyTime until) override EXCLUDES(mu_);
    std::optional<std::uint64_t> unwritten_bytes() override;

private:
    struct Waiter {
        std::condition_variable_any* cv;
    };
    Mutex mu_;
    std::condition_variable_any waiters_changed_;
    std::chrono::nanoseconds now_ GUARDED_BY(mu_){};
    std::int64_t wall_base_ns_ GUARDED_BY(mu_);
    std::vector<Waiter*> waiters_ GUARDED_BY(mu_);
    std::size_t with_deadline_ GUARDED_BY(mu_) = 0;
    // Readable once the clock has moved on from when it was made; each
    // advance() makes the next.
    std::shared_ptr<Fd> tick_ GUARDED_BY(mu_);
};

}  // namespace drisk::test
