#include "scratch.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <utility>
#include <cstdlib>
#include <stdexcept>

namespace drisk::test {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix, const fs::path& parent) {
    fs::path base = parent;
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string templ = (base / (prefix + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder: " + templ);
    // mkdtemp makes it owner-only; some tests run a program as another user
    // that must reach files in here.
    fs::permissions(templ, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    path_ = fs::canonical(templ);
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

namespace {

// The kernel's range for the local ports of outgoing connections: a port
// taken from it can be handed to some test's client socket before the server
// binds it, so test servers pick theirs below it.
std::pair<int, int> ephemeral_range() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768, high = 60999;
    in >> low >> high;
    return {low, high};
}

bool bindable(int type, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int free_port() {
    const auto [low, high] = ephemeral_range();
    // Below the ephemeral range when there is room for it, else above it.
    const int first = low > 11024 ? 10000 : high + 1;
    const int last = low > 11024 ? low - 1 : 65535;
    if (first >= last) throw std::runtime_error("no port range outside the ephemeral ports");
    static std::mt19937 pick(static_cast<unsigned>(::getpid()) * 7919u ^ static_cast<unsigned>(std::random_device{}()));
    std::uniform_int_distribution<int> port_in(first, last);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = port_in(pick);
        if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) return port;
    }
    throw std::runtime_error("no free port");
}

}  // namespace drisk::test
