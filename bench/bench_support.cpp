/*
 * Runs the server program as a child process for a benchmark, reads its memory and CPU figures
 * from /proc and stops it again. Construction writes a settings file, spawns the program and
 * probes its port, starting over with another port when nothing answers in time. The figures must
 * be read before the process is stopped, because stopping reaps it and forgets its id. The random
 * filler stands apart from this and supplies repeatable content.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace drisk::bench {
namespace fs = std::filesystem;

bool wait_for_port(int port, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // A refused connection on loopback returns at once, so the pause below sets the pace of the
    // attempts.
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);  // the server drops a silent peer without a log line
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

// The whole of a small /proc file, read with plain system calls.
std::string proc_file(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A process that is gone gives an empty text, which both readers below turn into -1.
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace

std::int64_t peak_rss_bytes(pid_t pid) {
    const std::string status = proc_file(pid, "status");
    const auto at = status.find("VmHWM:");
    if (at == std::string::npos) return -1;
    // The 6 skips the label itself. The kernel gives the figure in kB and strtoll stops at the
    // unit: "VmHWM:  5120 kB" becomes 5120 * 1024 = 5242880 bytes.
    return std::strtoll(status.c_str() + at + 6, nullptr, 10) * 1024;
}

double cpu_seconds(pid_t pid) {
    const std::string stat = proc_file(pid, "stat");
    // The command name may hold blanks; the fields after it are plain.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips ") ", so the first word read is field 3 of the line, the process state. Fields 14 and
    // 15 are user and system time in clock ticks: 250 and 50 ticks at 100 per second give 3.0
    // seconds.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ServerProcess::ServerProcess(const fs::path& program, const fs::path& home, const fs::path& backup_dir) {
    fs::create_directories(home / "config" / "drisk-server");
    const std::string log = (home / "server.log").string();
    const std::string xdg = "XDG_CONFIG_HOME=" + (home / "config").string();
    const std::string home_var = "HOME=" + home.string();
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        {
            // The inner block closes the file, and so flushes it, before the server is spawned to
            // read it. The path goes into the JSON as it stands and must hold no quote or
            // backslash.
            std::ofstream cfg(home / "config" / "drisk-server" / "config.json", std::ios::trunc);
            cfg << R"({"backup_dir": ")" << backup_dir.string() << R"(", "port": )" << port_ << R"(, "code": ")"
                << BENCH_CODE << R"(", "name": "bench"})";
        }
        // --dir: benchmarks remake their folders, which the server would
        // otherwise take for a backup disk that is not mounted.
        const std::string dir = backup_dir.string();
        const char* argv[] = {program.c_str(), "--headless", "--dir", dir.c_str(), nullptr};
        // The whole environment of the child; nothing of the caller's own is passed on.
        const char* envp[] = {xdg.c_str(), home_var.c_str(), "PATH=/usr/bin:/bin", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Must follow the action that opens the log as descriptor 1, so that standard error lands
        // in the same file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv),
                                     const_cast<char* const*>(envp));
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself instead of setting errno.
        if (rc != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
        if (wait_for_port(port_, 10)) return;
        // Most likely another process took the port meanwhile.
        stop();
    }
    // No child is left behind: the destructor does not run for a constructor that throws, but each
    // failed attempt has already been stopped.
    throw std::runtime_error("the server did not start; see " + log);
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::stop() {
    // Makes a second call harmless. Without it kill(-1, SIGTERM) would signal every process this
    // user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void fill_random(char* dst, std::size_t n, std::uint64_t seed) {
    // The + 1 gives seed 0 a non-zero start; from a zero state the generator would yield nothing
    // but zeros.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        const std::uint64_t v = x * 0x2545F4914F6CDD1DULL;
        std::memcpy(dst + i, &v, 8);
    }
    // The last 1 to 7 bytes take one generator step each and use its top byte: for n = 20, two
    // steps fill 16 bytes and four more fill the rest.
    for (; i < n; ++i) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        dst[i] = static_cast<char>(x * 0x2545F4914F6CDD1DULL >> 56);
    }
}

}  // namespace drisk::bench
