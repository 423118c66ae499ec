#pragma once
// The built drisk-server started as a child process with its own home and
// configuration folder, its standard output and error captured.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drisk::test {

class Program {
public:
    // `env` is the whole environment of the child (no DISPLAY unless given).
    Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::filesystem::path& cwd);
    ~Program();  // kills the child if it still runs
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Reads standard output until it holds `needle` (bounded); false on time-out or end.
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(15));
    void signal(int sig);
    // The exit status, once the child has ended; nullopt (and the child
    // killed) if it did not end within `limit` or ended by a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(15));

    const std::string& out() const { return out_; }
    pid_t pid() const { return pid_; }
    const std::string& err() const { return err_; }

private:
    void pump(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

}  // namespace drisk::test
