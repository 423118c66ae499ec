#pragma once
// What the benchmark programs share (besides scratch folders and ports):
// the real server program started as a child process with its own settings,
// and the figures that /proc keeps about it.
#include "scratch.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace drisk::bench {

inline constexpr const char* BENCH_CODE = "BNCH-2345-6789";

using test::free_port;
using test::TempDir;

// Waits (at most `seconds`) until something accepts TCP connections there.
bool wait_for_port(int port, double seconds);

// Peak resident memory (VmHWM) in bytes and user+system CPU seconds of a
// running process, read from /proc.
std::int64_t peak_rss_bytes(pid_t pid);
double cpu_seconds(pid_t pid);

// The drisk-server program in console mode, with its own XDG_CONFIG_HOME and
// HOME below `home`, the given backup folder, a free loopback port and
// BENCH_CODE. Its console output goes to home/server.log.
class ServerProcess {
public:
    ServerProcess(const std::filesystem::path& program, const std::filesystem::path& home,
                  const std::filesystem::path& backup_dir);
    ~ServerProcess();  // stops it if still running
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    std::int64_t peak_rss() const { return peak_rss_bytes(pid_); }
    double cpu() const { return cpu_seconds(pid_); }
    // SIGTERM, then waits for the exit.
    void stop();

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Deterministic, fast pseudo-random bytes (xorshift64*), for content that no
// compression or deduplication can shortcut.
void fill_random(char* dst, std::size_t n, std::uint64_t seed);

}  // namespace drisk::bench
