// Fuzzes one phone connection end to end: the server side runs a Session on
// one end of a socket pair, and this harness plays the
// phone on the other. It reads the server hello and, unless the input asks
// for raw mode, answers with a correct proof for a known code, so the input
// reaches the device name and the command loop. Then it sends the input,
// stops sending, and reads until the server closes. A server that does not
// close within the bound is reported as a hang.
//
// Input: the first byte picks the mode. 'R': the rest is sent in place of
// the phone hello, cut short of a complete hello, so the 1.5-second delay
// for a wrong code is never reached. Anything else: the rest follows a
// correct magic, nonce and proof, starting with the device name's text field.
// With DRISK_FUZZ_VERBOSE set, the server's log lines go to standard error.
#include "session.h"
#include "socket.h"
#include "store/backup_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace {
namespace fs = std::filesystem;

constexpr std::string_view CODE = "ABCD-EFGH-JKMN";
constexpr std::string_view KEY = "ABCDEFGHJKMN";
constexpr std::string_view MAGIC = "DRISK001";
constexpr std::size_t HELLO_BEFORE_NAME = 8 + 32 + 32;
constexpr auto HANG_LIMIT = std::chrono::seconds(20);

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz-connection: %s\n", what);
    std::abort();
}

std::string hmac(std::string_view data) {
    unsigned char out[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), KEY.data(), static_cast<int>(KEY.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return {reinterpret_cast<char*>(out), len};
}

// The server, built once, storing into a folder of its own (in memory when
// /dev/shm exists, so that synced uploads stay cheap).
struct Harness {
    fs::path dir;
    std::shared_ptr<drisk::BackupStore> store;
    drisk::LogSink log;

    Harness() {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / "drisk-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) fail("no temporary folder");
        dir = tmpl;
        store = drisk::BackupStore::open(dir);
        log = [](const std::string& kind, const std::string& text) {
            static const std::set<std::string> kinds = {"info", "ok", "warn", "bad", "file"};
            if (kinds.count(kind) == 0 || text.empty()) fail("odd log line");
            static const bool verbose = std::getenv("DRISK_FUZZ_VERBOSE") != nullptr;
            if (verbose) std::fprintf(stderr, "%s: %s\n", kind.c_str(), text.c_str());
        };
    }
    ~Harness() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void clean() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
    }
};

Harness& harness() {
    static Harness h;
    return h;
}

// Reads until `in` holds want_in bytes or the server closes.
// Or, with `out`: sends it, stops sending, and reads until the server closes;
// reading all along keeps a server that answers a lot from blocking us both.
void talk(int fd, std::optional<std::string_view> out, std::string& in, std::size_t want_in) {
    const auto deadline = std::chrono::steady_clock::now() + HANG_LIMIT;
    bool sending = out.has_value();
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) fail("the server did not close the connection");
        if (sending && out->empty()) {
            ::shutdown(fd, SHUT_WR);
            sending = false;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) < 0) continue;
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) in.append(buf, static_cast<std::size_t>(n));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // closed
            if (want_in != 0 && in.size() >= want_in) return;
        }
        if (sending && (p.revents & POLLOUT) != 0) {
            const ssize_t n = ::send(fd, out->data(), out->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) out->remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR) out = std::string_view();  // the server has gone
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Harness& h = harness();
    const bool raw = data[0] == 'R';
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    std::thread server([&h, fd = fds[0]] {
        drisk::Session(drisk::Socket(fd), "127.0.0.1", std::string(CODE), h.store, h.log).run();
    });
    const int phone = fds[1];

    std::string in;
    talk(phone, std::nullopt, in, 40);  // the server hello
    if (in.size() < 40 || std::string_view(in).substr(0, 8) != MAGIC) fail("no server hello");
    const std::string server_nonce = in.substr(8, 32);
    in.erase(0, 40);

    std::string out;
    if (raw) {
        out = rest.substr(0, HELLO_BEFORE_NAME + 3);  // never a whole hello
    } else {
        const std::string phone_nonce(32, 'p');
        out = std::string(MAGIC) + phone_nonce + hmac("CLIENT" + server_nonce + phone_nonce);
        out += rest;
    }
    talk(phone, out, in, 0);
    server.join();
    ::close(phone);

    if (!raw && in.size() >= 33 && in[0] == 1 && in.substr(1, 32) != hmac("SERVER" + server_nonce + std::string(32, 'p'))) {
        fail("acceptance with a wrong server proof");
    }
    h.clean();
    return 0;
}
