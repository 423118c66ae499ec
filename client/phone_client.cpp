/*
 * Speaks the phone's side of the server's protocol over one blocking TCP connection, and finds
 * servers by UDP. Constructing a PhoneClient connects and completes a handshake in which both
 * sides prove that they know the access code; commands may follow only then. Commands and answers
 * share one byte stream without message numbers, so each answer must be read in full before the
 * next command: an accepted announce is followed by the content, its end marker and digest, then
 * read_put_result. The methods build on send_raw and read_exact, which hide partial transfers.
 * After an exception from the connection the stream's position is unknown, so the object is fit
 * only for destruction.
 */
#include "client/phone_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace drisk::client {
namespace {

constexpr std::string_view MAGIC_BYTES = "DRISK001";
constexpr std::chrono::seconds CONNECT_TIMEOUT(10);

// Most significant byte first, whatever the machine's own order: 258 becomes 00 00 01 02. Each
// cast keeps the low eight bits.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }

// The length counts bytes, not characters: "DCIM" becomes 00 00 00 04 and its four letters.
// read_text takes the same form apart.
std::string text_field(std::string_view s) { return be32(static_cast<std::uint32_t>(s.size())) + std::string(s); }

std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[32];
    unsigned int len = 0;
    // An empty view may carry a null pointer, and OpenSSL gives a null key a meaning of its own,
    // so an empty key is passed as a real address with length 0.
    static const unsigned char empty = 0;
    HMAC(EVP_sha256(), key.empty() ? &empty : static_cast<const void*>(key.data()), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return {reinterpret_cast<char*>(out), len};
}

// The reason comes from errno at the time of the call, so nothing that changes errno may come
// between the failed system call and this.
[[noreturn]] void fail(const std::string& what) { throw ClientError(what + ": " + std::strerror(errno)); }

// Binds `fd` to the local IPv4 address `source`, the port left to connect().
void bind_source(int fd, const std::string& source, const std::string& address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1) {
        throw ConnectError(address, "not an IPv4 source address: " + source);
    }
    // Without this, bind() would pick a port for every address the same way
    // and run out of them long before the 4-tuples are used up.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw ConnectError(address, "cannot use the source address " + source + ": " + std::strerror(errno));
    }
}

// Returns a connected, blocking socket that the caller must close. Only the first address found is
// tried, and binding the source comes before connect(), which would otherwise choose one itself.
int connect_tcp(const std::string& host, int port, std::chrono::seconds timeout, const std::string& source) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string address = host + ":" + std::to_string(port);
    const int found = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    // getaddrinfo reports through its return value, with codes that are not errno values, so
    // fail() would give the wrong text.
    if (found != 0 || res == nullptr) {
        throw ConnectError(address, std::string("cannot resolve the host name (") +
                                        (found != 0 ? ::gai_strerror(found) : "no IPv4 address") + ")");
    }
    const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::freeaddrinfo(res);
        fail("socket");
    }
    if (!source.empty()) {
        // Neither the descriptor nor the address list has an owning object here, so both are
        // released before the exception goes on.
        try {
            bind_source(fd, source, address);
        } catch (...) {
            ::freeaddrinfo(res);
            ::close(fd);
            throw;
        }
    }
    // A server on the local network answers a connection at once; one that
    // a firewall hides does not answer at all, so connect() waits less long
    // than later reads and writes may.
    const auto connect_wait = std::min(timeout, CONNECT_TIMEOUT);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(connect_wait.count());
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Turns off the gathering of small writes: a command waits for its answer, and holding back
    // its last bytes would delay every exchange.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    ::freeaddrinfo(res);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        // On Linux the send timeout also limits connect(), and its expiry shows as EINPROGRESS,
        // not as ETIMEDOUT.
        if (err == EINPROGRESS || err == EAGAIN) {
            throw ConnectError(address, "no answer within " + std::to_string(connect_wait.count()) + " s");
        }
        throw ConnectError(address, std::strerror(err));
    }
    // From here the full timeout applies, to each single call: a slow transfer may take longer in
    // total as long as bytes keep moving.
    tv.tv_sec = static_cast<time_t>(timeout.count());
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace

Sha256Digest sha256_of(std::string_view data) {
    Sha256Digest d{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when the constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(const void* data, std::size_t len) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

// Ends the calculation. The context is not initialised again, so one stream serves for one digest
// and update must not follow.
Sha256Digest Sha256Stream::finish() {
    Sha256Digest d{};
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), nullptr);
    return d;
}

// Keeps ASCII letters, as capitals, and digits, and drops everything else: "ab-12 c" becomes
// "AB12C". Spelling variants of a code thus give the same HMAC key, which both ends need byte for
// byte. A code without letters or digits gives an empty key.
std::string phone_key(std::string_view code) {
    std::string key;
    for (char c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key.push_back(c);
    }
    return key;
}

PhoneClient::PhoneClient(const std::string& host, int port, std::string_view code, std::string_view device_name,
                         std::chrono::seconds timeout, const std::string& source)
    : fd_(connect_tcp(host, port, timeout, source)) {
    try {
        // The server speaks first: the magic bytes and its 32-byte nonce, in one fixed length.
        std::string hello(MAGIC_BYTES.size() + 32, '\0');
        read_exact(hello.data(), hello.size());
        if (std::string_view(hello).substr(0, MAGIC_BYTES.size()) != MAGIC_BYTES) {
            throw ClientError("not a Drisk server");
        }
        const std::string server_nonce = hello.substr(MAGIC_BYTES.size());
        std::string phone_nonce(32, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(phone_nonce.data()), 32);
        const std::string key = phone_key(code);
        // Both proofs cover both nonces, so they hold for this connection alone. The differing
        // labels keep one side's proof from serving as the other's.
        const std::string proof = hmac(key, std::string(PHONE_LABEL) + server_nonce + phone_nonce);
        send_raw(std::string(MAGIC_BYTES) + phone_nonce + proof + text_field(device_name));
        // A status other than 1 is followed by a text with the reason, a 1 by the server's proof.
        if (read_u8() != 1) throw HandshakeRefused(read_text());
        std::string server_proof(32, '\0');
        read_exact(server_proof.data(), 32);
        const std::string expected = hmac(key, std::string(SERVER_LABEL) + server_nonce + phone_nonce);
        // Takes the same time wherever the first difference lies, unlike memcmp.
        if (CRYPTO_memcmp(expected.data(), server_proof.data(), 32) != 0) {
            throw HandshakeRefused("the server does not know the access code");
        }
    } catch (...) {
        ::close(fd_);
        // The destructor does not run for an object whose constructor throws, so the socket had to
        // be closed here.
        throw;
    }
}

PhoneClient::~PhoneClient() {
    if (fd_ >= 0) ::close(fd_);
    // The pipe exists only after the first send_content_from; until then both ends are -1.
    for (const int p : pipe_) {
        if (p >= 0) ::close(p);
    }
}

// Leaves -1 behind in the source, so that its destructor closes nothing and each descriptor has
// one owner.
PhoneClient::PhoneClient(PhoneClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pipe_{std::exchange(other.pipe_[0], -1), std::exchange(other.pipe_[1], -1)} {}

void PhoneClient::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // send() may take only part of the bytes, hence the loop. With MSG_NOSIGNAL a closed
        // connection comes back as an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PhoneClient::read_exact(char* dst, std::size_t n) {
    // A request for zero bytes must not reach recv(): its result would be 0, which below means
    // that the server has closed. Empty texts and empty checks rely on this.
    while (n > 0) {
        const ssize_t got = ::recv(fd_, dst, n, 0);
        if (got == 0) throw ClientError("the server closed the connection");
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("receive");
        }
        dst += got;
        n -= static_cast<std::size_t>(got);
    }
}

std::uint8_t PhoneClient::read_u8() {
    char c;
    read_exact(&c, 1);
    return static_cast<std::uint8_t>(c);
}

std::uint32_t PhoneClient::read_u32() {
    unsigned char b[4];
    read_exact(reinterpret_cast<char*>(b), 4);
    // The bytes are unsigned, so values from 0x80 up are not sign-extended into the higher bits.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::string PhoneClient::read_text() {
    const std::uint32_t n = read_u32();
    // Tested before the allocation, since the length comes off the connection and could ask for 4
    // GiB.
    if (n > 65536) throw ClientError("the server sent an over-long text");
    std::string s(n, '\0');
    read_exact(s.data(), n);
    return s;
}

// Sends all entries as one message and reads a count and one byte per entry, in the order of the
// entries; the answers carry no paths, so position is the only link between them.
std::vector<Need> PhoneClient::check(const std::vector<CheckEntry>& entries) {
    std::string msg(1, '\x01');
    msg += be32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        msg += text_field(e.path);
        msg += be64(static_cast<std::uint64_t>(e.size));
        msg += be64(static_cast<std::uint64_t>(e.mtime_ms));
    }
    send_raw(msg);
    const std::uint32_t count = read_u32();
    if (count != entries.size()) throw ClientError("the check answer has the wrong count");
    std::string answers(count, '\0');
    read_exact(answers.data(), count);
    std::vector<Need> out;
    out.reserve(count);
    // By way of unsigned char, as char may be signed. Values outside the enumeration pass through
    // unchanged, and callers must expect them.
    for (char a : answers) out.push_back(static_cast<Need>(static_cast<unsigned char>(a)));
    return out;
}

// Three outcomes: 1 gives nullopt, and the caller now owes the content and must read its result; 0
// gives the server's refusal, after which nothing more may be sent for this file; any other byte
// throws.
std::optional<PutResult> PhoneClient::announce(std::string_view path, std::int64_t size, std::int64_t mtime_ms) {
    send_raw(std::string(1, '\x02') + text_field(path) + be64(static_cast<std::uint64_t>(size)) +
             be64(static_cast<std::uint64_t>(mtime_ms)));
    const std::uint8_t status = read_u8();
    if (status == 1) return std::nullopt;
    if (status != 0) throw ClientError("unexpected answer to an announcement");
    return PutResult{PutStatus::error, read_text()};
}

// Signed, because -1, sent as FF FF FF FF, takes the place of a length when put_file gives up an
// upload.
void PhoneClient::send_chunk_length(std::int32_t length) { send_raw(be32(static_cast<std::uint32_t>(length))); }

// Changes the caller's array as it goes, so the parts cannot be used again afterwards.
void PhoneClient::send_parts(iovec* parts, std::size_t count) {
    std::size_t first = 0;
    while (first < count && parts[first].iov_len == 0) ++first;
    while (first < count) {
        msghdr msg{};
        msg.msg_iov = parts + first;
        msg.msg_iovlen = count - first;
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("send");
        }
        // With parts of 4, 100, 4 and 32 bytes and 50 sent, the first is passed over and the
        // second goes on at byte 46 with 54 left. The >= also steps over empty parts, so the next
        // call has something to send.
        auto sent = static_cast<std::size_t>(n);
        while (first < count && sent >= parts[first].iov_len) sent -= parts[first++].iov_len;
        if (first < count) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
            parts[first].iov_len -= sent;
        }
    }
}

// The data must not be empty: a length of 0 is the marker that ends the content.
void PhoneClient::send_chunk(std::string_view data) {
    // The length and the content leave in one call, without copying the content.
    const std::string len = be32(static_cast<std::uint32_t>(data.size()));
    iovec parts[2] = {{const_cast<char*>(len.data()), len.size()}, {const_cast<char*>(data.data()), data.size()}};
    send_parts(parts, 2);
}

void PhoneClient::send_content(std::string_view content, const Sha256Digest& digest) {
    // Exactly CHUNK_MAX bytes do not enter the loop: the last chunk, full or not, leaves together
    // with the end marker and digest below.
    while (content.size() > static_cast<std::size_t>(CHUNK_MAX)) {
        send_chunk(content.substr(0, static_cast<std::size_t>(CHUNK_MAX)));
        content.remove_prefix(static_cast<std::size_t>(CHUNK_MAX));
    }
    const std::string len = be32(static_cast<std::uint32_t>(content.size()));
    const std::string end = be32(0);
    // Empty content must not send its own length. That 0 would already be the end marker, and the
    // real marker would be taken for the first bytes of the digest.
    iovec parts[4] = {{const_cast<char*>(len.data()), content.empty() ? 0 : len.size()},
                      {const_cast<char*>(content.data()), content.size()},
                      {const_cast<char*>(end.data()), end.size()},
                      {const_cast<unsigned char*>(digest.data()), digest.size()}};
    send_parts(parts, 4);
}

// Sends a range of a file without bringing its bytes into this process's memory. `size` must lie
// within the file, because each chunk's length is sent before its bytes are fetched.
void PhoneClient::send_content_from(int file, std::int64_t offset, std::int64_t size, const Sha256Digest& digest) {
    // splice() needs a pipe on one side. It is made on first use and kept for later files.
    if (pipe_[0] < 0 && ::pipe2(pipe_, O_CLOEXEC) != 0) fail("pipe");
    // A position of its own, which splice() advances. The descriptor's shared position is neither
    // used nor moved, so several threads can send from one descriptor at once.
    auto at = static_cast<loff_t>(offset);
    std::int64_t left = size;
    while (left > 0) {
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(left, CHUNK_MAX));
        const std::string len = be32(static_cast<std::uint32_t>(n));
        for (std::string_view rest = len; !rest.empty();) {
            // MSG_MORE holds the four bytes back so that they travel with the content instead of
            // in a packet of their own.
            const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_MORE);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0) fail("send");
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        // Into the pipe as much as it takes, out into the socket (held back
        // there for what follows), until the chunk is out.
        for (std::int32_t chunk_left = n; chunk_left > 0;) {
            const ssize_t in = ::splice(file, &at, pipe_[1], nullptr, static_cast<std::size_t>(chunk_left), 0);
            if (in < 0 && errno == EINTR) continue;
            if (in < 0) fail("splice from the file");
            // The chunk's length has already been announced, so a file that ends early leaves no
            // way to complete the message.
            if (in == 0) throw ClientError("splice: the file ended before its size");
            // Empties the pipe before it is filled again, so that a refill finds room and nothing
            // is left over for the next chunk.
            for (ssize_t out_left = in; out_left > 0;) {
                const ssize_t out = ::splice(pipe_[0], nullptr, fd_, nullptr, static_cast<std::size_t>(out_left),
                                             SPLICE_F_MORE);
                if (out < 0 && errno == EINTR) continue;
                if (out <= 0) fail("send");
                out_left -= out;
            }
            chunk_left -= static_cast<std::int32_t>(in);
        }
        left -= n;
    }
    // Sent without MSG_MORE, which releases what the socket still holds back. For a size of 0 the
    // marker and digest are all that is sent.
    finish_content(digest);
}

void PhoneClient::finish_content(const Sha256Digest& digest) {
    send_raw(be32(0) + std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

PutResult PhoneClient::read_put_result() {
    PutResult r;
    r.status = static_cast<PutStatus>(read_u8());
    // Read whatever the status is: left in the stream, the text would be taken for the answer to
    // the next command.
    r.reason = read_text();
    return r;
}

PutResult PhoneClient::put_bytes(std::string_view path, std::string_view content, std::int64_t mtime_ms,
                                 std::int32_t chunk_size) {
    if (auto refused = announce(path, static_cast<std::int64_t>(content.size()), mtime_ms)) return *refused;
    // Ten bytes in chunks of 4 leave as 4, 4 and 2, as substr stops at the end. chunk_size must be
    // positive, for with 0 the offset would never advance.
    for (std::size_t off = 0; off < content.size(); off += static_cast<std::size_t>(chunk_size)) {
        send_chunk(content.substr(off, static_cast<std::size_t>(chunk_size)));
    }
    finish_content(sha256_of(content));
    return read_put_result();
}

PutResult PhoneClient::put_file(std::string_view path, const std::filesystem::path& file, std::int64_t mtime_ms,
                                const std::function<void(std::size_t)>& on_bytes) {
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // A file whose size cannot be read is still announced, with size 0; if it cannot be opened
    // either, the upload is given up below and the caller gets the server's answer instead of an
    // exception.
    if (auto refused = announce(path, ec ? 0 : static_cast<std::int64_t>(size), mtime_ms)) return *refused;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // Four bytes in front are kept for the length, so that length and chunk leave in one call and
    // the content is read straight into place.
    std::string buf(static_cast<std::size_t>(CHUNK_MAX) + 4, '\0');
    bool failed = !in;
    while (!failed) {
        in.read(buf.data() + 4, CHUNK_MAX);
        const auto got = static_cast<std::size_t>(in.gcount());
        // Only bad() means a read error; the last, shorter read sets eof and fail as a matter of
        // course.
        if (in.bad()) failed = true;
        // A file of exactly two full chunks does not show its end until a third read returns
        // nothing. Leaving here keeps a zero length from being sent as a chunk.
        if (failed || got == 0) break;
        EVP_DigestUpdate(ctx, buf.data() + 4, got);
        const std::string len = be32(static_cast<std::uint32_t>(got));
        std::memcpy(buf.data(), len.data(), 4);
        send_raw(std::string_view(buf.data(), got + 4));
        if (on_bytes) on_bytes(got);
        if (in.eof()) break;
    }
    Sha256Digest digest{};
    EVP_DigestFinal_ex(ctx, digest.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    if (failed) {
        // Stands in for the end marker, and no digest follows. The server's result is read as
        // usual afterwards.
        send_chunk_length(-1);
    } else {
        finish_content(digest);
    }
    return read_put_result();
}

// Waits for the confirmation but leaves the socket open; the destructor closes it.
void PhoneClient::end() {
    send_raw(std::string(1, '\x03'));
    if (read_u8() != 1) throw ClientError("unexpected answer to the end command");
}

std::vector<DiscoveredServer> discover(const std::string& host, int port, std::chrono::milliseconds wait) {
    std::vector<DiscoveredServer> found;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    // Without this option the kernel refuses to send to a broadcast address.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
        ::close(fd);
        throw ClientError("not an IPv4 address: " + host);
    }
    const std::string_view req = "DRISK_DISCOVER";
    ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // A fixed end on the steady clock: replies do not prolong the wait. With 2 s in all, a reply
    // after 0.5 s leaves 1.5 s for others.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // poll() takes a negative time as no limit at all, so a passed deadline must end the loop
        // here.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[1024];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const std::string reply(buf, static_cast<std::size_t>(n));
        const auto first = reply.find('\n');
        const auto last = reply.rfind('\n');
        // A reply is the tag, the name and the port, parted by newlines. With fewer than two
        // newlines both searches give the same result and the reply is passed over; a name may
        // itself contain newlines, since the last one starts the port.
        if (reply.substr(0, first) != "DRISK_HERE" || first == last) continue;
        char addr[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        DiscoveredServer s;
        // Taken from the packet's sender, as the reply does not state an address.
        s.address = addr;
        s.name = reply.substr(first + 1, last - first - 1);
        try {
            s.port = std::stoi(reply.substr(last + 1));
        } catch (const std::exception&) {
            // Reached when the port is not a number or does not fit an int; that reply is dropped
            // and the wait goes on.
            continue;
        }
        // Replies are not compared with each other, so a server that answers twice is listed
        // twice.
        found.push_back(s);
    }
    ::close(fd);
    return found;
}

}  // namespace drisk::client
