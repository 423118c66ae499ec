#pragma once
// What the service asks of the machine's clocks and disks, in one place: the
// wall clock, the steady clock, waiting, and the file calls whose failures
// matter (a full disk, a file system that refuses a call). Env::system() is
// the machine's own; a test wraps it (EnvWrapper) and replaces one call, so
// a full disk or a day passing needs neither root nor a real wait.
//
// An Env is handed down from the top (the server, the store, the health
// watch) and must outlive whatever was given it.
//
// Threads: every call may be made from any thread at once.
// File calls answer as the system call does: -1 (or nullopt) with errno set.
#include "service/thread_annotations.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>

namespace drisk {

using SteadyTime = std::chrono::steady_clock::time_point;

class Env {
public:
    virtual ~Env() = default;

    // The process's real one: the system's clocks and calls.
    static Env& system();

    // Nanoseconds since 1970 (UTC).
    virtual std::int64_t wall_ns() = 0;
    // Seconds since 1970, from wall_ns().
    std::int64_t wall_s() { return wall_ns() / 1'000'000'000; }
    std::chrono::system_clock::time_point wall_time() {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall_ns())));
    }
    virtual SteadyTime steady() = 0;

    // Waits on `cv` (with `mu` held, released meanwhile) until it is notified
    // or steady() reaches `until` (never, for SteadyTime::max()); false once
    // the deadline has passed. May return early like any condition wait, so
    // callers test their condition in a loop.
    virtual bool wait_until(std::condition_variable_any& cv, Mutex& mu, SteadyTime until) REQUIRES(mu) = 0;
    bool wait_for(std::condition_variable_any& cv, Mutex& mu, std::chrono::nanoseconds d) REQUIRES(mu) {
        return wait_until(cv, mu, steady() + d);
    }
    // Waits until notified, without a deadline.
    void wait(std::condition_variable_any& cv, Mutex& mu) REQUIRES(mu) { wait_until(cv, mu, SteadyTime::max()); }

    virtual int openat(int dir, const char* name, int flags, mode_t mode) = 0;
    virtual ssize_t write(int fd, const void* data, std::size_t n) = 0;
    virtual ssize_t pwrite(int fd, const void* data, std::size_t n, off_t at) = 0;
    virtual int fchmod(int fd, mode_t mode) = 0;
    virtual int close(int fd) = 0;
    virtual int fsync(int fd) = 0;
    virtual int syncfs(int fd) = 0;
    // renameat2(2); flags 0 is a plain renameat.
    virtual int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) = 0;
    virtual int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) = 0;
    virtual int unlinkat(int dir, const char* name, int flags) = 0;
    virtual int fstatvfs(int fd, struct statvfs* out) = 0;
    // poll(2) until the steady clock reaches `until` at most (SteadyTime::max():
    // no limit); 0 when it did (or a minute passed) without an event.
    virtual int poll(struct pollfd* fds, nfds_t n, SteadyTime until) = 0;
    // Bytes the machine has yet to write to its disks; nullopt when that
    // cannot be told.
    virtual std::optional<std::uint64_t> unwritten_bytes() = 0;

protected:
    Env() = default;
    Env(const Env&) = default;
    Env& operator=(const Env&) = default;
};

// Forwards every call to a target, so a subclass replaces only what it means
// to; the target must outlive it.
class EnvWrapper : public Env {
public:
    explicit EnvWrapper(Env& target) : target_(target) {}
    Env& target() const { return target_; }

    std::int64_t wall_ns() override { return target_.wall_ns(); }
    SteadyTime steady() override { return target_.steady(); }
    bool wait_until(std::condition_variable_any& cv, Mutex& mu, SteadyTime until) override REQUIRES(mu) {
        return target_.wait_until(cv, mu, until);
    }
    int openat(int dir, const char* name, int flags, mode_t mode) override {
        return target_.openat(dir, name, flags, mode);
    }
    ssize_t write(int fd, const void* data, std::size_t n) override { return target_.write(fd, data, n); }
    ssize_t pwrite(int fd, const void* data, std::size_t n, off_t at) override {
        return target_.pwrite(fd, data, n, at);
    }
    int fchmod(int fd, mode_t mode) override { return target_.fchmod(fd, mode); }
    int close(int fd) override { return target_.close(fd); }
    int fsync(int fd) override { return target_.fsync(fd); }
    int syncfs(int fd) override { return target_.syncfs(fd); }
    int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        return target_.renameat(from_dir, from, to_dir, to, flags);
    }
    int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
        return target_.linkat(from_dir, from, to_dir, to, flags);
    }
    int unlinkat(int dir, const char* name, int flags) override { return target_.unlinkat(dir, name, flags); }
    int fstatvfs(int fd, struct statvfs* out) override { return target_.fstatvfs(fd, out); }
    int poll(struct pollfd* fds, nfds_t n, SteadyTime until) override { return target_.poll(fds, n, until); }
    std::optional<std::uint64_t> unwritten_bytes() override { return target_.unwritten_bytes(); }

private:
    Env& target_;
};

}  // namespace drisk
