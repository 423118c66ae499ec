#pragma once
// Starts a program with a chosen environment and its output in files, for
// tests that watch the whole program. Every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drisk::test {

// The current environment with some variables replaced (a value of nullopt
// removes the variable).
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& output_dir);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::string out() const;
    std::string err() const;
    // Waits until standard output contains `needle`, or the child ends, or
    // `limit` passes.
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit);
    // The exit status, or -signal; nullopt when still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void signal(int sig);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

}  // namespace drisk::test
