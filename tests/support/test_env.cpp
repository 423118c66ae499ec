#include "test_env.h"

#include <map>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>

namespace drisk::test {
namespace {

// Far from zero, so that a time taken before "now" stays positive.
constexpr auto START_STEADY = std::chrono::hours(24 * 365);

// Unlocks and locks the caller's mutex and this Env's together, so a
// condition wait releases both at once: an advance() cannot slip between
// the check of the clock and the wait, and never finds a waiter gone.
class BothLocks {
public:
    BothLocks(Mutex& outer, Mutex& inner) : outer_(outer), inner_(inner) {}
    void lock() NO_THREAD_SAFETY_ANALYSIS {
        outer_.lock();
        inner_.lock();
    }
    void unlock() NO_THREAD_SAFETY_ANALYSIS {
        inner_.unlock();
        outer_.unlock();
    }

private:
    Mutex& outer_;
    Mutex& inner_;
};

std::shared_ptr<Fd> new_tick() { return std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

}  // namespace

TestEnv::TestEnv(Env& target) : EnvWrapper(target), wall_base_ns_(target.wall_ns()), tick_(new_tick()) {}

std::int64_t TestEnv::wall_ns() {
    MutexLock lk(mu_);
    return wall_base_ns_ + now_.count();
}

SteadyTime TestEnv::steady() {
    MutexLock lk(mu_);
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(START_STEADY + now_));
}

void TestEnv::set_wall_s(std::int64_t seconds) {
    MutexLock lk(mu_);
    wall_base_ns_ = seconds * 1'000'000'000 - now_.count();
}

void TestEnv::advance(std::chrono::nanoseconds d) {
    MutexLock lk(mu_);
    now_ += d;
    // Under mu_: a waiter holds mu_ until its wait has begun.
    for (Waiter* w : waiters_) w->cv->notify_all();
    const std::uint64_t one = 1;
    (void)!::write(tick_->get(), &one, sizeof one);
    tick_ = new_tick();
}

bool TestEnv::wait_until(std::condition_variable_any& cv, Mutex& mu, SteadyTime until) NO_THREAD_SAFETY_ANALYSIS {
    const bool deadline = until != SteadyTime::max();
    mu_.lock();
    const auto now = SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(START_STEADY + now_));
    if (deadline && now >= until) {
        mu_.unlock();
        return false;
    }
    Waiter me{&cv};
    waiters_.push_back(&me);
    if (deadline) ++with_deadline_;
    waiters_changed_.notify_all();
    BothLocks both(mu, mu_);
    // mu is held by the caller and mu_ by us: the wait releases both.
    cv.wait(both);
    std::erase(waiters_, &me);
    if (deadline) --with_deadline_;
    const auto later = SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(START_STEADY + now_));
    mu_.unlock();
    return !deadline || later < until;
}

std::size_t TestEnv::waiting() {
    MutexLock lk(mu_);
    return waiters_.size();
}

std::size_t TestEnv::waiting_with_deadline() {
    MutexLock lk(mu_);
    return with_deadline_;
}

bool TestEnv::wait_for_waiters_on_one(std::size_t n, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    MutexLock lk(mu_);
    const auto enough = [&]() REQUIRES(mu_) {
        std::map<const std::condition_variable_any*, std::size_t> on;
        for (const Waiter* w : waiters_) {
            if (++on[w->cv] >= n) return true;
        }
        return n == 0;
    };
    while (!enough()) {
        if (waiters_changed_.wait_until(mu_, until) == std::cv_status::timeout) return enough();
    }
    return true;
}

bool TestEnv::wait_for_waiters(std::size_t n, bool with_deadline, std::chrono::seconds limit) {
    // Real time bounds the test, not the clock under test.
    const auto until = std::chrono::steady_clock::now() + limit;
    MutexLock lk(mu_);
    const auto enough = [&]() REQUIRES(mu_) { return (with_deadline ? with_deadline_ : waiters_.size()) >= n; };
    while (!enough()) {
        if (waiters_changed_.wait_until(mu_, until) == std::cv_status::timeout) return enough();
    }
    return true;
}

namespace {
int errno_result(int err) {
    if (err == 0) return 0;
    errno = err;
    return -1;
}
}  // namespace

int TestEnv::poll(struct pollfd* fds, nfds_t n, SteadyTime until) {
    std::vector<pollfd> all(fds, fds + n);
    for (;;) {
        std::shared_ptr<Fd> tick;
        {
            MutexLock lk(mu_);
            const auto now = SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(START_STEADY + now_));
            if (until != SteadyTime::max() && now >= until) return 0;
            tick = tick_;
        }
        all.resize(n);
        all.push_back({tick->get(), POLLIN, 0});
        // A minute of real time at most, as the system's poll.
        const int r = ::poll(all.data(), all.size(), 60000);
        if (r <= 0) return r;
        int ready = 0;
        for (nfds_t i = 0; i < n; ++i) {
            fds[i].revents = all[i].revents;
            if (fds[i].revents != 0) ++ready;
        }
        if (ready > 0) return ready;
        // Only the clock moved: look at the deadline again.
    }
}

int TestEnv::fsync(int fd) { return on_fsync ? errno_result(on_fsync(fd)) : EnvWrapper::fsync(fd); }

int TestEnv::syncfs(int fd) { return on_syncfs ? errno_result(on_syncfs(fd)) : EnvWrapper::syncfs(fd); }

int TestEnv::openat(int dir, const char* name, int flags, mode_t mode) {
    if (fat_like && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return EnvWrapper::openat(dir, name, flags, mode);
}

ssize_t TestEnv::write(int fd, const void* data, std::size_t n) {
    if (const int err = write_error.load()) {
        errno = err;
        return -1;
    }
    return EnvWrapper::write(fd, data, n);
}

int TestEnv::renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (const int err = rename_error.load()) {
        errno = err;
        return -1;
    }
    if (fat_like && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    return EnvWrapper::renameat(from_dir, from, to_dir, to, flags);
}

int TestEnv::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if (fat_like) {
        errno = EPERM;
        return -1;
    }
    return EnvWrapper::linkat(from_dir, from, to_dir, to, flags);
}

int TestEnv::fstatvfs(int fd, struct statvfs* out) {
    const int r = EnvWrapper::fstatvfs(fd, out);
    const std::int64_t free = free_bytes.load();
    if (r == 0 && free >= 0) {
        out->f_frsize = out->f_bsize = 4096;
        out->f_bavail = out->f_bfree = static_cast<fsblkcnt_t>(free / 4096);
        out->f_blocks = std::max<fsblkcnt_t>(out->f_blocks, out->f_bfree);
    }
    return r;
}

std::optional<std::uint64_t> TestEnv::unwritten_bytes() {
    const std::int64_t u = unwritten.load();
    if (u < 0) return EnvWrapper::unwritten_bytes();
    return static_cast<std::uint64_t>(u);
}

}  // namespace drisk::test
