/*
 * Reads and writes big-endian integers and counted text over a byte transport. The typed reads all
 * go through exact_into, which uses up the receive buffer before it asks the transport for more.
 * The socket transport polls first while a deadline is set, and turns the end of the stream and
 * socket errors into TransportError. Sending does not touch the buffer and repeats until the
 * kernel has taken the whole message.
 */
#include "service/wire.h"

#include "service/errors.h"
#include "service/unicode_text.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace drisk {
namespace {

// A socket with its own receive or send time-out reports its expiry as EAGAIN, so that gets the
// same text as a missed deadline.
[[noreturn]] void throw_socket_error(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) throw TransportError("timed out");
    throw TransportError(os_error_text(err));
}

template <typename T>
T from_be(const char* p) {
    std::uint64_t v = 0;
    // The bytes 01 02 give 0x0102. Without the unsigned cast a byte of 0x80 or more would be
    // sign-extended where char is signed and overwrite the higher bytes.
    for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return static_cast<T>(v);
}

template <typename T>
std::string to_be(T value) {
    // Negative values widen with ones on top, but only the low sizeof(T) bytes are written: an
    // int32 of -1 becomes FF FF FF FF.
    auto v = static_cast<std::uint64_t>(value);
    std::string out(sizeof(T), '\0');
    for (std::size_t i = sizeof(T); i-- > 0;) {
        out[i] = static_cast<char>(v & 0xFF);
        v >>= 8;
    }
    return out;
}

}  // namespace

// io_ takes its pointer from own_, so own_ must stay declared before it in the class.
Wire::Wire(int fd) : own_(std::make_unique<SocketTransport>(fd)), io_(own_.get()), buf_(RECV_BUFFER) {}

Wire::Wire(Transport& transport) : io_(&transport), buf_(RECV_BUFFER) {}

std::size_t SocketTransport::receive_some(char* dst, std::size_t cap) {
    while (deadline_) {
        // Checked before every poll, so a poll that ends empty or is interrupted by a signal comes
        // back here and cannot outlast the deadline.
        if (env_.steady() >= *deadline_) throw TransportError("timed out");
        pollfd p{fd_, POLLIN, 0};
        const int ready = env_.poll(&p, 1, *deadline_);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) throw_socket_error(errno);
    }
    for (;;) {
        const ssize_t n = ::recv(fd_, dst, cap, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) throw TransportError("device disconnected");
        if (errno != EINTR) throw_socket_error(errno);
    }
}

void Wire::exact_into(char* dst, std::size_t n) {
    const std::size_t buffered = std::min(n, end_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, buffered);
    pos_ += buffered;
    dst += buffered;
    n -= buffered;
    if (n >= buf_.size()) {
        // Large reads skip the buffer: no second copy of chunk data.
        while (n > 0) {
            const std::size_t got = receive_some(dst, n);
            dst += got;
            n -= got;
        }
        return;
    }
    while (n > 0) {
        pos_ = end_ = 0;  // what was buffered is taken, also if the receive fails
        // One receive may bring more than n bytes; what lies between pos_ and end_ afterwards
        // serves the next read.
        end_ = receive_some(buf_.data(), buf_.size());
        const std::size_t take = std::min(n, end_);
        std::memcpy(dst, buf_.data(), take);
        pos_ = take;
        dst += take;
        n -= take;
    }
}

std::string Wire::exact(std::size_t n) {
    std::string out(n, '\0');
    exact_into(out.data(), n);
    return out;
}

std::uint8_t Wire::u8() {
    char c;
    exact_into(&c, 1);
    return static_cast<std::uint8_t>(c);
}

std::uint32_t Wire::u32() {
    char b[4];
    exact_into(b, 4);
    return from_be<std::uint32_t>(b);
}

std::int32_t Wire::i32() {
    char b[4];
    exact_into(b, 4);
    return from_be<std::int32_t>(b);
}

std::int64_t Wire::i64() {
    char b[8];
    exact_into(b, 8);
    return from_be<std::int64_t>(b);
}

std::string Wire::string(std::size_t limit) {
    const std::uint32_t n = u32();
    // Must come before exact(), which allocates n bytes on the peer's word.
    if (n > limit) throw ProtocolError("text field too long");
    return decode_utf8_lossy(exact(n));
}

std::string Wire::s(std::string_view text) { return pack_u32(static_cast<std::uint32_t>(text.size())).append(text); }

void SocketTransport::send_all(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_socket_error(errno);
        }
        // send may take only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string pack_u8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string pack_u32(std::uint32_t v) { return to_be(v); }
std::string pack_i32(std::int32_t v) { return to_be(v); }
std::string pack_i64(std::int64_t v) { return to_be(v); }

}  // namespace drisk
