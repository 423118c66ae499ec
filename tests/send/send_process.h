#pragma once
// Runs the drisk-send program as a child process and collects what it says:
// to its end, or in the background while a test acts on it (Ctrl+C).
#include "scratch.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace drisk::test {

struct ProcessResult {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
    bool could_not_switch_user = false;  // as_user was refused by the system
};

struct StartOptions {
    std::optional<uid_t> as_user;  // run as this user (the caller must be root)
    bool terminal = false;         // standard output on a pseudo-terminal, 100 columns wide
};

// A program started with `args` and exactly the environment `env`, its
// standard input /dev/null and no controlling terminal (nothing can prompt).
// A thread reads its output as it comes, so it never blocks on a full pipe.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const StartOptions& options = {});
    ~BackgroundProcess();  // kills the program if it still runs
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Until standard output holds `needle`; false when `limit` passed or the output ended first.
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit);
    void signal(int sig);
    // Waits for the end, killing the program once `limit` has passed.
    ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(120));

private:
    void read_output();

    pid_t pid_ = -1;
    bool as_other_user_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::mutex mu_;
    std::condition_variable grew_;
    std::string out_;      // guarded by mu_
    std::string err_;      // guarded by mu_
    bool ended_ = false;   // both streams ended; guarded by mu_
    std::thread reader_;
};

// Runs `program` to its end (killed after `limit`).
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::optional<uid_t> as_user = std::nullopt,
                          std::chrono::seconds limit = std::chrono::seconds(120));

// Whether `user` may access `path` for `mode` (R_OK, X_OK, ...), asked as
// that user in a child process. Nullopt when the system refused the switch.
std::optional<bool> user_can_access(uid_t user, const std::filesystem::path& path, int mode);

// A copy of a program in a fresh folder under /tmp, for running it as
// another user: the build folder may lie below a home folder that only its
// owner can enter (/root is 0700). Our programs link only system libraries,
// so a copy runs from anywhere.
class ProgramCopy {
public:
    explicit ProgramCopy(const std::filesystem::path& program);
    const std::filesystem::path& path() const { return path_; }

private:
    TempDir dir_;
    std::filesystem::path path_;
};

}  // namespace drisk::test
