/*
 * Starts the server binary as a child with fork and execve, and gathers what it writes to two
 * pipes into strings. Nothing is read in the background: pump moves bytes, and it runs inside
 * wait_for_output and wait_exit, so the captured text grows during those calls alone. A stream's
 * descriptor becomes -1 once its end is seen, and pid_ becomes -1 once the child is reaped; the
 * loops and the destructor go by these values.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace drisk::test {

Program::Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::filesystem::path& cwd) {
    int out[2];
    int err[2];
    // Close-on-exec drops the child's original pipe ends at execve; dup2 clears the flag on its
    // copies, so descriptors 1 and 2 stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(DRISK_SERVER_PATH));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Taken once env_text is complete: growing that vector could move the strings and leave these
    // pointers dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // The child starts as a program started from a terminal would: default
        // signal handling, nothing blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(DRISK_SERVER_PATH, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Program::~Program() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void Program::pump(int timeout_ms) {
    // poll skips a negative descriptor and reports no events for it, so a closed stream needs no
    // special case.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP may come without POLLIN once the writer has gone; the read then returns 0 and
        // closes the stream.
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        if (n == 0) {  // the end of this stream: stop polling it
            ::close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
}

bool Program::wait_for_output(const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
        pump(50);
    }
    return true;
}

void Program::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // The number may be reused after reaping, so the destructor must not signal it.
            pid_ = -1;
            // At most 100 rounds of 100 ms, about ten seconds, in case another process still holds
            // the pipe open.
            for (int i = 0; i < 100 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(100);  // the rest of the output
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;  // the destructor kills it
        if (out_fd_ >= 0 || err_fd_ >= 0) {
            pump(20);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace drisk::test
