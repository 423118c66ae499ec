#include "test_support.h"

#include "service/intake_limits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace drisk::test {
namespace fs = std::filesystem;

namespace {

// Every test program waits, after its last test, for the connection threads
// its servers left before exit tears down the libraries those threads use.
class ConnectionsEnd : public ::testing::Environment {
public:
    void TearDown() override { wait_for_connections_to_end(); }
};
[[maybe_unused]] ::testing::Environment* const connections_end =
    ::testing::AddGlobalTestEnvironment(new ConnectionsEnd);

}  // namespace

LogSink LogRecorder::sink() {
    return [state = state_](const std::string& kind, const std::string& text) {
        {
            std::lock_guard lk(state->mu);
            state->lines.push_back({kind, text});
        }
        state->cv.notify_all();
    };
}

std::vector<LogLine> LogRecorder::lines() const {
    std::lock_guard lk(state_->mu);
    return state_->lines;
}

bool LogRecorder::wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
    return wait_for_count(needle, 1, limit);
}

bool LogRecorder::wait_for_count(const std::string& needle, std::size_t times, std::chrono::milliseconds limit) const {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, limit, [&] {
        std::size_t n = 0;
        for (const auto& l : state_->lines) n += l.text.find(needle) != std::string::npos;
        return n >= times;
    });
}

std::size_t LogRecorder::count(const std::string& needle) const {
    std::lock_guard lk(state_->mu);
    std::size_t n = 0;
    for (const auto& l : state_->lines) n += l.text.find(needle) != std::string::npos;
    return n;
}

std::unique_ptr<TempDir> memory_temp_dir() {
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    auto dir = std::make_unique<TempDir>();
    if (old != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    return dir;
}

int in_child_with_fd_limit(unsigned long max_fds, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::alarm(60);
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = max_fds;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(99);
        int status = 98;
        try {
            status = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        std::fflush(nullptr);
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

RunningServer::RunningServer(std::string code, std::string name, std::shared_ptr<IntakeLimits> limits,
                             BackupObserver observer, Env& env)
    : code_(std::move(code)), port_(0), limits_(std::move(limits)) {
    for (int attempt = 0;; ++attempt) {
        port_ = free_port();
        server_ = BackupServer::create(dir_.path().string(), port_, code_, name, log_.sink(), env);
        server_->set_intake_limits(limits_);
        server_->set_backup_observer(observer);
        try {
            server_->start();
            return;
        } catch (const std::exception&) {
            if (attempt >= 5) throw;  // another process took the port meanwhile
        }
    }
}

RunningServer::~RunningServer() {
    if (server_->running()) server_->stop();
    wait_for_connections_to_end(limits_);
}

void wait_for_connections_to_end(const std::shared_ptr<IntakeLimits>& limits) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (limits->open_connections() > 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace drisk::test
