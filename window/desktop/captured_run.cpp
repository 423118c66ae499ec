/*
 * Starts a program with its output going into pipes and gathers what it prints until a deadline.
 * run_captured makes the pipes, spawn starts the child in its own process group, one loop drains
 * the pipes to their end, and a second loop waits for the exit. The deadline is set once and spans
 * both loops; when it passes, kill_and_reap ends the whole group and collects the child.
 */
#include "window/desktop/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace drisk::window {
namespace {

using Clock = std::chrono::steady_clock;

// Closes its descriptor on every way out.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // Close-on-exec keeps these descriptors out of programs that other threads start meanwhile; a
    // stray copy of a write end would hold back the end of file that the reading loop waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return true;
}

int ms_until(Clock::time_point deadline) {
    // The result is not allowed below 0, because poll takes a negative time as "wait forever". The
    // cast drops fractions, so 0.9 ms left gives 0, which run_captured takes as time up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Spawns with the child in a process group of its own, so that a kill on
// time-out also reaches whatever a wrapper script started.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 do not carry close-on-exec, so the program keeps its standard output
    // and error while the original pipe ends close when it starts.
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

    // The caller's thread may block signals or ignore SIGPIPE; the helper
    // starts with the defaults.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 makes the child's own pid its group id, which the kill of -pid relies on. The flags
    // below are what put the group, mask and default signals into effect.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers lead into argv's own strings, which outlive the call. The list must end in a
    // null pointer, hence the one extra place reserved.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// A negative pid addresses the whole process group. SIGKILL cannot be caught or ignored, so the
// wait without a time limit is expected to end soon; it starts again when a signal interrupts it.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<std::string> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty()) return std::nullopt;
    const auto deadline = Clock::now() + limit;

    Fd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return std::nullopt;
    const pid_t pid = spawn(argv, out_w.fd, err_w.fd);
    if (pid < 0) return std::nullopt;
    // The parent must give up its write ends: while it held them, the pipes would never report
    // their end and each run would last until the limit.
    out_w.reset();
    err_w.reset();

    std::string out;
    char buf[4096];
    // Read both pipes until the program closes them or the time is up.
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        // A pipe already closed has descriptor -1, which poll skips with revents 0, so the loop
        // goes on with the other one.
        pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
        const int wait_ms = ms_until(deadline);
        if (wait_ms == 0) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        const int n = ::poll(fds, 2, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, also a hang-up without POLLIN: remaining bytes come out
            // first, then the 0 that marks the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                (i == 0 ? out_r : err_r).reset();
            } else if (i == 0) {
                out.append(buf, static_cast<std::size_t>(got));
            }
        }
    }

    // Both pipes are closed; the program normally ends at the same moment.
    for (;;) {
        // A program may close its output and still run on, so the exit is polled every 5 ms
        // against the same deadline instead of waited for without limit.
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return out;
        if (done < 0 && errno != EINTR) return out;  // already reaped elsewhere
        if (ms_until(deadline) == 0) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace drisk::window
