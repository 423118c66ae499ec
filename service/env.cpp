/*
 * Provides the real system behind the Env interface: clocks, waiting and file calls go nearly
 * straight to the kernel, with results and errno left as the calls set them. Three members add
 * rules of their own: wait_until and poll treat SteadyTime::max() as no deadline, and renameat
 * picks the call by its flags. The amount of unwritten data is read afresh from /proc/meminfo each
 * time it is asked for.
 */
#include "service/env.h"

#include "service/store/fd.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace drisk {
namespace {

// Dirty and Writeback of /proc/meminfo: what the machine has yet to write.
std::optional<std::uint64_t> unwritten_on_machine() {
    const Fd fd(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[8192];
    // One byte is kept back for the terminator that strstr and strtoull need.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    std::uint64_t total = 0;
    int found = 0;
    // The newline and the colon pin the whole field name, so "WritebackTmp:" is not taken for
    // "Writeback:".
    for (const char* key : {"\nDirty:", "\nWriteback:"}) {
        const char* at = std::strstr(buf, key);
        if (at == nullptr) continue;
        total += std::strtoull(at + std::strlen(key), nullptr, 10) * 1024;  // in kB
        ++found;
    }
    // With one field missing the sum would be too low, so no value is given.
    if (found != 2) return std::nullopt;
    return total;
}

class SystemEnv final : public Env {
public:
    std::int64_t wall_ns() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    SteadyTime steady() override { return std::chrono::steady_clock::now(); }
    // False means the deadline passed. True may also be a spurious wake-up, so callers must check
    // their condition again.
    bool wait_until(std::condition_variable_any& cv, Mutex& mu, SteadyTime until) override REQUIRES(mu) {
        if (until == SteadyTime::max()) {
            cv.wait(mu);
            return true;
        }
        return cv.wait_until(mu, until) == std::cv_status::no_timeout;
    }
    int openat(int dir, const char* name, int flags, mode_t mode) override { return ::openat(dir, name, flags, mode); }
    ssize_t write(int fd, const void* data, std::size_t n) override { return ::write(fd, data, n); }
    ssize_t pwrite(int fd, const void* data, std::size_t n, off_t at) override { return ::pwrite(fd, data, n, at); }
    int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    int close(int fd) override { return ::close(fd); }
    int fsync(int fd) override { return ::fsync(fd); }
    int syncfs(int fd) override { return ::syncfs(fd); }
    int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        // Plain renameat serves the ordinary case, so renameat2 is needed only for flags such as
        // RENAME_NOREPLACE.
        return flags == 0 ? ::renameat(from_dir, from, to_dir, to) : ::renameat2(from_dir, from, to_dir, to, flags);
    }
    int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
        return ::linkat(from_dir, from, to_dir, to, flags);
    }
    int unlinkat(int dir, const char* name, int flags) override { return ::unlinkat(dir, name, flags); }
    int fstatvfs(int fd, struct statvfs* out) override { return ::fstatvfs(fd, out); }
    // Waits at most 60 s per call, even with no deadline, so a result of 0 does not prove that
    // `until` has passed.
    int poll(struct pollfd* fds, nfds_t n, SteadyTime until) override {
        constexpr std::int64_t MOST_MS = 60000;
        std::int64_t ms = MOST_MS;
        if (until != SteadyTime::max()) {
            // Rounded up: with 0.4 ms left, rounding down would give 0 and make a caller's loop
            // spin until the deadline.
            ms = std::min(std::chrono::ceil<std::chrono::milliseconds>(until - steady()).count(), MOST_MS);
            // A negative timeout would make poll wait forever, so a past deadline becomes an
            // immediate check.
            if (ms < 0) ms = 0;
        }
        return ::poll(fds, n, static_cast<int>(ms));
    }
    std::optional<std::uint64_t> unwritten_bytes() override { return unwritten_on_machine(); }
};

}  // namespace

Env& Env::system() {
    static SystemEnv env;
    return env;
}

}  // namespace drisk
