#pragma once
// A phone that speaks the protocol byte by byte, for tests that break it on
// purpose: it connects, reads the server hello and then sends whatever the
// test gives it. Every read is bounded by a receive time-out.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace drisk::test {

class RawPhone {
public:
    explicit RawPhone(int port, const char* from = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~RawPhone();
    RawPhone(const RawPhone&) = delete;
    RawPhone& operator=(const RawPhone&) = delete;

    // Reads the 40-byte server hello; false if the server closed or was silent.
    bool read_server_hello();
    const std::string& server_nonce() const { return server_nonce_; }

    // The phone hello (magic, nonce, proof for `code`, device name field).
    std::string hello(std::string_view code, std::string_view name) const;
    // The proof the server sends back for `code`.
    std::string server_proof(std::string_view code) const;

    void send(std::string_view bytes);
    // No more bytes from us; the server sees the stream end.
    void close_sending();
    // Up to n bytes; fewer when the server closes or the time-out passes.
    std::string read(std::size_t n);
    // Everything until the server closes; nullopt if it did not close in time.
    std::optional<std::string> read_to_end();
    // Drops the connection with a reset instead of an orderly close.
    void reset();

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string server_nonce_;
    std::string phone_nonce_;
};

// Big-endian field encoders, written again on the phone's side.
std::string be32(std::uint32_t v);
std::string be64(std::uint64_t v);
std::string text_field(std::string_view s);

}  // namespace drisk::test
