#include "send_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace drisk::test {
namespace {

// The child's way of saying that it could not become the other user.
constexpr int SWITCH_FAILED = 125;

// In a child process: drops every group and becomes `user` (its group of the
// same number, as for nobody/nogroup). Plain system calls only.
bool become(uid_t user) {
    const gid_t group = user;
    return ::setgroups(0, nullptr) == 0 && ::setgid(group) == 0 && ::setuid(user) == 0;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, const StartOptions& options)
    : as_other_user_(options.as_user.has_value()) {
    // Everything the child needs is built before fork: after it, the child
    // of a threaded process may only make plain system calls.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (options.terminal) {
        // Raw, so that the program's bytes arrive as written ("\n", not "\r\n").
        termios raw{};
        ::cfmakeraw(&raw);
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 30;
        if (::openpty(&out_pipe[0], &out_pipe[1], nullptr, &raw, &size) != 0) throw std::runtime_error("openpty");
        ::fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(out_pipe[1], F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // As a program started from a shell: default signal handling, nothing blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        const int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, 0);
        ::setsid();  // no controlling terminal: nothing can prompt on it
        if (options.as_user && !become(*options.as_user)) ::_exit(SWITCH_FAILED);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    reader_ = std::thread([this] { read_output(); });
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
}

// Until both streams end: a pipe at end of file, a pseudo-terminal with EIO
// once the program and its children have closed it.
void BackgroundProcess::read_output() {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open_streams = 2;
    while (open_streams > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                std::lock_guard lk(mu_);
                (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
            grew_.notify_all();
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    std::lock_guard lk(mu_);
    ended_ = true;
    grew_.notify_all();
}

bool BackgroundProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return grew_.wait_for(lk, limit, [&] { return out_.find(needle) != std::string::npos || ended_; }) &&
           out_.find(needle) != std::string::npos;
}

void BackgroundProcess::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

ProcessResult BackgroundProcess::wait(std::chrono::milliseconds limit) {
    {
        std::unique_lock lk(mu_);
        if (!grew_.wait_for(lk, limit, [&] { return ended_; })) {
            lk.unlock();
            ::kill(pid_, SIGKILL);  // its output then ends too
        }
    }
    if (reader_.joinable()) reader_.join();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ProcessResult r;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.could_not_switch_user = as_other_user_ && r.status == SWITCH_FAILED;
    std::lock_guard lk(mu_);
    r.out = out_;
    r.err = err_;
    return r;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::optional<uid_t> as_user,
                          std::chrono::seconds limit) {
    return BackgroundProcess(program, args, env, StartOptions{as_user, false}).wait(limit);
}

std::optional<bool> user_can_access(uid_t user, const std::filesystem::path& path, int mode) {
    const std::string p = path.string();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (!become(user)) ::_exit(SWITCH_FAILED);
        ::_exit(::access(p.c_str(), mode) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == SWITCH_FAILED) return std::nullopt;
    return WEXITSTATUS(status) == 0;
}

ProgramCopy::ProgramCopy(const std::filesystem::path& program)
    : dir_("drisk-program-", "/tmp"), path_(dir_.path() / program.filename()) {
    namespace fs = std::filesystem;
    fs::copy_file(program, path_);
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace drisk::test
