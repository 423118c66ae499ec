#pragma once
// Shared fixtures: temporary folders, a log that tests can wait on, and a
// server on a free loopback port.
#include "service/backup_server.h"
#include "service/intake_limits.h"
#include "scratch.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace drisk::test {

struct LogLine {
    std::string kind;
    std::string text;
};

// A thread-safe log sink that remembers every line.
class LogRecorder {
public:
    LogSink sink();
    std::vector<LogLine> lines() const;
    // Waits (bounded) until a line containing `needle` has been logged.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The same, until `times` such lines have been logged.
    bool wait_for_count(const std::string& needle, std::size_t times,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::size_t count(const std::string& needle) const;

private:
    struct State {
        mutable std::mutex mu;
        mutable std::condition_variable cv;
        std::vector<LogLine> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Writes a file with the given content; creates folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// A temporary folder in memory (tmpfs, /dev/shm) where there is one, else
// an ordinary one: for trees of thousands of folders, slow to make and remove
// on a busy disk.
std::unique_ptr<TempDir> memory_temp_dir();

// Runs `body` in a forked child whose soft limit of open descriptors is
// `max_fds`; the child's exit status is body's result (killed after 60 s,
// then -1). Everything the child uses must exist before the call.
int in_child_with_fd_limit(unsigned long max_fds, const std::function<int()>& body);

// A started server on a free port, stopped at the end of the test.
// Connection threads are detached and end on their own once the phone has
// gone. A test waits for them (at most 5 s) before its folder goes and, after
// the last test, before the process tears down the libraries they still use.
void wait_for_connections_to_end(const std::shared_ptr<IntakeLimits>& limits = IntakeLimits::shared());

class RunningServer {
public:
    explicit RunningServer(std::string code = "ABCD-EFGH-JKMN", std::string name = "Test box",
                           std::shared_ptr<IntakeLimits> limits = IntakeLimits::shared(),
                           BackupObserver observer = {}, Env& env = Env::system());
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    BackupServer& server() { return *server_; }
    int port() const { return port_; }
    const std::filesystem::path& backup_dir() const { return dir_.path(); }
    LogRecorder& log() { return log_; }
    const std::string& code() const { return code_; }

private:
    TempDir dir_;
    LogRecorder log_;
    std::string code_;
    int port_;
    std::shared_ptr<IntakeLimits> limits_;
    std::shared_ptr<BackupServer> server_;
};

}  // namespace drisk::test
