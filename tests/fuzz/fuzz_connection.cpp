// Fuzzes one phone connection end to end, in memory: a Session reads the
// phone's bytes from a transport that answers the server hello. Unless the
// input asks for raw mode, the answer starts with a correct proof for a known
// code, so the input reaches the device name and the command loop; then the
// stream ends. The store lives in a folder of its own (on tmpfs when
// /dev/shm exists, so synced uploads stay cheap).
//
// Input: the first byte picks the mode. 'R': the rest is sent in place of
// the phone hello, cut short of a complete hello, so the 1.5-second delay
// for a wrong code is never reached. Anything else: the rest follows a
// correct magic, nonce and proof, starting with the device name's text field.
// With DRISK_FUZZ_VERBOSE set, the server's log lines go to standard error.
#include "memory_transport.h"
#include "service/session.h"
#include "service/store/backup_store.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {
namespace fs = std::filesystem;

constexpr std::string_view CODE = "ABCD-EFGH-JKMN";
constexpr std::string_view KEY = "ABCDEFGHJKMN";
constexpr std::string_view MAGIC = "DRISK001";
constexpr std::size_t HELLO_BEFORE_NAME = 8 + 32 + 32;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Harness& h = harness();
    const bool raw = data[0] == 'R';
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::string phone_nonce(32, 'p');
    std::string server_nonce;
    auto transport = std::make_unique<drisk::fuzz::MemoryTransport>([&](std::string_view hello) {
        if (hello.size() != 40 || hello.substr(0, 8) != MAGIC) fail("no server hello");
        server_nonce = hello.substr(8, 32);
        if (raw) return std::string(rest.substr(0, HELLO_BEFORE_NAME + 3));  // never a whole hello
        return std::string(MAGIC) + phone_nonce + hmac("CLIENT" + server_nonce + phone_nonce) + std::string(rest);
    });
    const drisk::fuzz::MemoryTransport& phone = *transport;  // lives as long as the session
    drisk::Session session(std::move(transport), "127.0.0.1", std::string(CODE), h.store, h.log);
    session.run();

    const std::string& in = phone.sent();
    if (!raw && in.size() >= 40 + 33 && in[40] == 1 && in.substr(41, 32) != hmac("SERVER" + server_nonce + phone_nonce)) {
        fail("acceptance with a wrong server proof");
    }
    h.clean();
    return 0;
}
