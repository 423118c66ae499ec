#include "test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace drisk::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() / ("drisk-test-" + std::to_string(rd()));
        if (fs::create_directory(p)) {
            path_ = fs::canonical(p);
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; open them up first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
    }
    fs::remove_all(path_, ec);
}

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
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, limit, [&] {
        for (const auto& l : state_->lines) {
            if (l.text.find(needle) != std::string::npos) return true;
        }
        return false;
    });
}

std::size_t LogRecorder::count(const std::string& needle) const {
    std::lock_guard lk(state_->mu);
    std::size_t n = 0;
    for (const auto& l : state_->lines) n += l.text.find(needle) != std::string::npos;
    return n;
}

int free_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        const int port = ntohs(addr.sin_port);
        ::close(fd);
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<uint16_t>(port));
        const bool udp_free = ::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
        ::close(udp);
        if (udp_free && port >= 1024) return port;
    }
    throw std::runtime_error("no free port");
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

RunningServer::RunningServer(std::string code, std::string name) : code_(std::move(code)), port_(0) {
    for (int attempt = 0;; ++attempt) {
        port_ = free_port();
        server_ = BackupServer::create(dir_.path().string(), port_, code_, name, log_.sink());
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
}

}  // namespace drisk::test
