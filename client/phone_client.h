#pragma once
// The phone's side of the backup protocol and of discovery: a second,
// independent implementation of the wire format, for tests, tools and
// benchmarks. Every call blocks; one PhoneClient per thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct iovec;

namespace drisk::client {

inline constexpr std::string_view PHONE_LABEL = "CLIENT";
inline constexpr std::string_view SERVER_LABEL = "SERVER";
inline constexpr std::int32_t CHUNK_MAX = 1048576;
inline constexpr std::uint32_t CHECK_BATCH_MAX = 5000;

// The socket failed, the server closed, or it answered nonsense.
struct ClientError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// No connection could be made: the host name is unknown, or connect()
// failed. what() names the address; `reason` is the cause alone.
struct ConnectError : ClientError {
    ConnectError(const std::string& address, std::string why)
        : ClientError("connect to " + address + ": " + why), reason(std::move(why)) {}
    std::string reason;
};

// The handshake failed on the access code or the device name: the server
// refused ours (what() is its reason), or could not prove that it knows
// the code.
struct HandshakeRefused : ClientError {
    using ClientError::ClientError;
};

enum class Need : std::uint8_t { no = 0, yes = 1, invalid = 2 };
enum class PutStatus : std::uint8_t { error = 0, stored_new = 1, changed = 2, same = 3 };

struct CheckEntry {
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime_ms = 0;
};

struct PutResult {
    PutStatus status = PutStatus::error;
    std::string reason;  // empty unless status is error
};

using Sha256Digest = std::array<unsigned char, 32>;
Sha256Digest sha256_of(std::string_view data);

// SHA-256 over content that arrives in pieces.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(const void* data, std::size_t len);
    Sha256Digest finish();

private:
    void* ctx_;
};

// Upper-cases ASCII letters and drops everything that is not a letter or digit.
std::string phone_key(std::string_view code);

class PhoneClient {
public:
    // Connects and runs the handshake, checking the server's proof. With a
    // `source` (an IPv4 address text), the socket is bound to that local
    // address before it connects, so that many phones in one process look
    // like many hosts to the server. Throws ConnectError, HandshakeRefused,
    // or ClientError.
    PhoneClient(const std::string& host, int port, std::string_view code, std::string_view device_name,
                std::chrono::seconds timeout = std::chrono::seconds(60), const std::string& source = {});
    ~PhoneClient();
    PhoneClient(PhoneClient&&) noexcept;
    PhoneClient& operator=(PhoneClient&&) = delete;
    PhoneClient(const PhoneClient&) = delete;
    PhoneClient& operator=(const PhoneClient&) = delete;

    // One batch of at most CHECK_BATCH_MAX entries; one answer per entry.
    std::vector<Need> check(const std::vector<CheckEntry>& entries);

    // Whole uploads. `content` is sent in chunks of chunk_size.
    PutResult put_bytes(std::string_view path, std::string_view content, std::int64_t mtime_ms,
                        std::int32_t chunk_size = CHUNK_MAX);
    // Streams a local file; an unreadable file is aborted with a negative length.
    PutResult put_file(std::string_view path, const std::filesystem::path& file, std::int64_t mtime_ms,
                       const std::function<void(std::size_t)>& on_bytes = {});

    // The upload's steps, for callers that need to misbehave on purpose.
    // announce: nullopt means go-ahead, else the refusal.
    std::optional<PutResult> announce(std::string_view path, std::int64_t size, std::int64_t mtime_ms);
    void send_chunk(std::string_view data);
    void send_chunk_length(std::int32_t length);  // just the i32, e.g. a negative abort
    void finish_content(const Sha256Digest& digest);  // L = 0, then the digest
    // The whole content in chunks of at most CHUNK_MAX, the end (L = 0) and
    // the digest leaving with the last chunk: one send for a small file.
    void send_content(std::string_view content, const Sha256Digest& digest);
    // The same for `size` bytes of the open file `file` from `offset`, spliced
    // through a pipe into the socket: the content is never copied by this
    // process (from a page-cache or memfd file, the socket takes the pages),
    // and the end and the digest leave in the same segment as the content.
    void send_content_from(int file, std::int64_t offset, std::int64_t size, const Sha256Digest& digest);
    PutResult read_put_result();

    // CMD_END; returns when the server has acknowledged.
    void end();

    void send_raw(std::string_view bytes);
    int fd() const { return fd_; }

private:
    void send_parts(::iovec* parts, std::size_t count);
    void read_exact(char* dst, std::size_t n);
    std::string read_text();
    std::uint8_t read_u8();
    std::uint32_t read_u32();

    int fd_ = -1;
    int pipe_[2] = {-1, -1};  // for send_content_from, made on first use
};

struct DiscoveredServer {
    std::string address;  // where the reply came from
    std::string name;
    int port = 0;
};

// Sends "DRISK_DISCOVER" to host:port (a broadcast address allowed) and
// collects replies until `wait` has passed.
std::vector<DiscoveredServer> discover(const std::string& host, int port, std::chrono::milliseconds wait);

}  // namespace drisk::client
