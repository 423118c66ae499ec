/*
 * Plays the phone's side of the handshake over a blocking IPv4 socket, with its own proofs and
 * field encoding. The constructor connects and draws the phone's nonce; read_server_hello() then
 * keeps the server's nonce, which hello() and server_proof() both mix into their HMACs, so it has
 * to succeed before either is called. Later reads and sends share that one socket and its
 * time-outs.
 */
#include "raw_phone.h"

#include "client/phone_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace drisk::test {
namespace {

std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[32];
    unsigned int len = 0;
    static const unsigned char empty = 0;
    // An empty view may hold a null pointer; a real byte with length 0 still hands HMAC() a key,
    // one of no bytes.
    HMAC(EVP_sha256(), key.empty() ? &empty : static_cast<const void*>(key.data()), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return {reinterpret_cast<char*>(out), len};
}

}  // namespace

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }

std::string text_field(std::string_view s) { return be32(static_cast<std::uint32_t>(s.size())) + std::string(s); }

RawPhone::RawPhone(int port, const char* from, std::chrono::milliseconds timeout)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), phone_nonce_(32, '\0') {
    if (fd_ < 0) throw std::runtime_error(std::strerror(errno));
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us; a time-out of 0 would mean waiting without limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // `from` is the local address and also the one connected to, so the server sees its peer under
    // it. Port 0 in the bind lets the kernel pick the port.
    if (from != nullptr) {
        ::inet_pton(AF_INET, from, &addr.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        }
    }
    ::inet_pton(AF_INET, from != nullptr ? from : "127.0.0.1", &addr.sin_addr);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("connect: ") + std::strerror(err));
    }
    RAND_bytes(reinterpret_cast<unsigned char*>(phone_nonce_.data()), 32);
}

RawPhone::~RawPhone() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawPhone::read_server_hello() {
    const std::string hello = read(40);
    if (hello.size() != 40 || hello.substr(0, 8) != "DRISK001") return false;
    server_nonce_ = hello.substr(8);
    return true;
}

std::string RawPhone::hello(std::string_view code, std::string_view name) const {
    const std::string key = client::phone_key(code);
    // 8 bytes of magic, 32 of nonce, 32 of proof, then the name behind its length: 80 bytes for
    // "Slow".
    return "DRISK001" + phone_nonce_ + hmac(key, "CLIENT" + server_nonce_ + phone_nonce_) + text_field(name);
}

std::string RawPhone::server_proof(std::string_view code) const {
    // The label differs from the one in hello(), so the two proofs differ although key and nonces
    // are the same.
    return hmac(client::phone_key(code), "SERVER" + server_nonce_ + phone_nonce_);
}

void RawPhone::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, a server that has closed would kill the test process with SIGPIPE
        // instead of causing the exception below.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void RawPhone::close_sending() { ::shutdown(fd_, SHUT_WR); }

std::string RawPhone::read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        // End of stream, time-out and error look alike to the caller: a short result.
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

std::optional<std::string> RawPhone::read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r == 0) return out;
        if (r < 0 && errno == EINTR) continue;
        // A reset also counts as closed, since closing a socket with unread bytes resets the
        // connection. A time-out gives nullopt.
        if (r < 0) return errno == ECONNRESET ? std::optional<std::string>(out) : std::nullopt;
        out.append(buf, static_cast<std::size_t>(r));
    }
}

void RawPhone::reset() {
    // Lingering for zero seconds makes close() send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Keeps the destructor from closing a number that another socket may have by then.
    fd_ = -1;
}

}  // namespace drisk::test
