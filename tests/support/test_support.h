#pragma once
// Shared fixtures: temporary folders, a log that tests can wait on, and a
// server on a free loopback port.
#include "backup_server.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace drisk::test {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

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
    std::size_t count(const std::string& needle) const;

private:
    struct State {
        mutable std::mutex mu;
        mutable std::condition_variable cv;
        std::vector<LogLine> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A TCP port that was free a moment ago (UDP checked too).
int free_port();

// Writes a file with the given content; creates folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// A started server on a free port, stopped at the end of the test.
class RunningServer {
public:
    explicit RunningServer(std::string code = "ABCD-EFGH-JKMN", std::string name = "Test box");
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
    std::shared_ptr<BackupServer> server_;
};

}  // namespace drisk::test
