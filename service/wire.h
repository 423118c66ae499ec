#pragma once
// Big-endian framing over one connected TCP socket.
//
// Reads go through a small buffer (RECV_BUFFER) so that many small fields cost few system
// calls; large reads (upload chunks) bypass it and land in the caller's
// memory directly. Every send is one complete write of the whole message.
// All transport failures surface as TransportError; limits broken by the peer
// as ProtocolError. A Wire does not own its socket and is not thread-safe.
#include "service/protocol.h"
#include "service/transport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace drisk {

class Wire {
public:
    // Over a connected socket.
    explicit Wire(int fd);
    // Over any transport, which must outlive the Wire.
    explicit Wire(Transport& transport);

    // Exactly n bytes; TransportError "device disconnected" if the stream ends first.
    std::string exact(std::size_t n);
    void exact_into(char* dst, std::size_t n);

    std::uint8_t u8();
    std::uint32_t u32();
    std::int32_t i32();
    std::int64_t i64();

    // A u32 byte count and that many bytes, decoded as UTF-8 with U+FFFD for
    // malformed input. A count over `limit` is a ProtocolError "text field too
    // long", raised before any of the text is read.
    std::string string(std::size_t limit = TEXT_LIMIT);

    // Concatenates the parts and sends them completely as one write.
    template <typename... Parts>
    void send(const Parts&... parts) {
        std::string out;
        out.reserve((std::string_view(parts).size() + ... + 0));
        (out.append(std::string_view(parts)), ...);
        send_all(out);
    }

    // A text field: u32 count of UTF-8 bytes, then the bytes.
    static std::string s(std::string_view text);

    // Reads after `deadline` fail with TransportError "timed out", however
    // the bytes trickle in; nullopt lifts it (the socket's own time-out of
    // each receive stays).
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { io_->set_deadline(deadline); }

private:
    void send_all(std::string_view data) { io_->send_all(data); }
    std::size_t receive_some(char* dst, std::size_t cap) { return io_->receive_some(dst, cap); }

    std::unique_ptr<SocketTransport> own_;
    Transport* io_;
    std::vector<char> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// Encoders for the fixed-width fields.
std::string pack_u8(std::uint8_t v);
std::string pack_u32(std::uint32_t v);
std::string pack_i32(std::int32_t v);
std::string pack_i64(std::int64_t v);

}  // namespace drisk
