// Wire over a socket pair: the test writes the peer's bytes on one end.
#include "service/errors.h"
#include "service/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace drisk {
namespace {

// `ours_` goes to the Wire under test and `peer_` plays the other side. The fixture owns both
// descriptors and closes them in TearDown.
class WireFraming : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours_ = fds[0];
        peer_ = fds[1];
        // A read that waits for bytes which never come ends the test instead of hanging it.
        timeval tv{5, 0};
        ::setsockopt(ours_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void TearDown() override {
        ::close(ours_);
        if (peer_ >= 0) ::close(peer_);
    }
    // Expects one send to take everything. On this blocking socket it waits for room, so text
    // larger than the socket's buffer needs a reader running at the same time.
    void peer_sends(const std::string& bytes) {
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void peer_closes() {
        ::close(peer_);
        // Keeps TearDown from closing the same number twice.
        peer_ = -1;
    }
    // A stream may deliver its bytes in pieces, hence the loop. If the bytes stop early, the
    // shorter text is returned and the caller's comparison fails.
    std::string peer_reads(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(peer_, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
    int ours_ = -1;
    int peer_ = -1;
};

// Returns the message of the TransportError that f throws, or a fixed text if it throws nothing.
// Other exceptions pass through and fail the test.
template <typename F>
std::string transport_error_of(F f) {
    try {
        f();
    } catch (const TransportError& e) {
        return e.what();
    }
    return "(no TransportError)";
}

TEST_F(WireFraming, FixedWidthFieldsAreBigEndian) {
    Wire w(ours_);
    // The length 17 is 1 + 4 + 4 + 8. It has to be given because the bytes include zeros, at which
    // a plain literal would end.
    peer_sends(std::string("\x07" "\x01\x02\x03\x04" "\xFF\xFF\xFF\xFE" "\x80\x00\x00\x00\x00\x00\x00\x01", 17));
    EXPECT_EQ(w.u8(), 7);
    EXPECT_EQ(w.u32(), 0x01020304U);
    EXPECT_EQ(w.i32(), -2);
    EXPECT_EQ(w.i64(), INT64_MIN + 1);
    EXPECT_EQ(pack_u32(0x01020304U), "\x01\x02\x03\x04");
    EXPECT_EQ(pack_i32(-2), "\xFF\xFF\xFF\xFE");
    EXPECT_EQ(pack_i64(INT64_MIN + 1), std::string("\x80\x00\x00\x00\x00\x00\x00\x01", 8));
}

TEST_F(WireFraming, AReadCutShortIsDeviceDisconnected) {
    Wire w(ours_);
    peer_sends("abc");
    peer_closes();
    EXPECT_EQ(transport_error_of([&] { w.exact(4); }), "device disconnected");
    // Bytes taken by the failed read are not handed out again.
    EXPECT_EQ(transport_error_of([&] { w.u8(); }), "device disconnected");
}

TEST_F(WireFraming, EndInsideATextFieldIsDeviceDisconnected) {
    Wire w(ours_);
    // The count promises 0x0A, that is 10 bytes, but only three follow.
    peer_sends(std::string("\x00\x00\x00\x0A" "abc", 7));
    peer_closes();
    EXPECT_EQ(transport_error_of([&] { w.string(); }), "device disconnected");
}

TEST_F(WireFraming, SilenceIsATimeOut) {
    Wire w(ours_);
    timeval tv{0, 100000};
    ::setsockopt(ours_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(transport_error_of([&] { w.u8(); }), "timed out");
}

TEST_F(WireFraming, OverLongTextIsRefusedBeforeItsBytesAreRead) {
    Wire w(ours_);
    // Nothing follows the counts: reading the text would wait for the time-out.
    for (const std::uint32_t n : {8193U, 0xFFFFFFFFU}) {
        // 8193 is one above the default limit. 0xFFFFFFFF would be -1 as a signed number and slip
        // under a signed comparison.
        peer_sends(pack_u32(n));
        try {
            w.string();
            FAIL() << n;
        } catch (const ProtocolError& e) {
            EXPECT_STREQ(e.what(), "text field too long");
        }
    }
    // The limit passed in replaces the default: 257 is over 256 though far below 8192. Only the
    // four bytes of the count are used up.
    peer_sends(pack_u32(257) + "x");
    EXPECT_THROW(w.string(256), ProtocolError);
    EXPECT_EQ(w.u8(), 'x');  // the field's bytes are still there
}

TEST_F(WireFraming, TextUpToTheLimitIsRead) {
    Wire w(ours_);
    const std::string name(256, 'n');
    const std::string big(8192, 'b');
    // Both limits are inclusive: exactly 256 and exactly 8192 bytes are accepted.
    peer_sends(Wire::s(name) + Wire::s(big) + Wire::s(""));
    EXPECT_EQ(w.string(256), name);
    EXPECT_EQ(w.string(), big);
    EXPECT_EQ(w.string(), "");
}

TEST_F(WireFraming, MalformedUtf8BecomesReplacementCharacters) {
    const std::string FFFD = "\xEF\xBF\xBD";
    // A valid start that is cut short becomes one replacement, but bytes that can't begin or
    // continue a character are replaced one by one. After \xC3 the byte \x28 is no continuation,
    // so it survives as "(".
    const std::pair<std::string, std::string> cases[] = {
        {"a\xFF" "b", "a" + FFFD + "b"},
        {"\xC3\x28", FFFD + "("},
        {"\xF0\x9F\x98", FFFD},                      // a cut four-byte sequence is one
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},        // an encoded surrogate
        {"\xC0\xAF", FFFD + FFFD},                   // overlong "/"
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    };
    Wire w(ours_);
    for (const auto& [raw, decoded] : cases) {
        peer_sends(Wire::s(raw));
        EXPECT_EQ(w.string(), decoded) << ::testing::PrintToString(raw);
    }
}

TEST_F(WireFraming, LargeReadsAfterBufferedBytesArriveWhole) {
    Wire w(ours_);
    std::string big(200000, '\0');
    // 7 and 256 share no factor, so the pattern runs through every byte value before it repeats,
    // and a lost or shifted piece shows up.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // Sent from a second thread, because over 200000 bytes may not fit in the socket's buffer and
    // the send would then wait for the reads below.
    std::thread writer([&] { peer_sends("head" + big + "tail"); });
    EXPECT_EQ(w.exact(2), "he");
    // Starts with the "ad" left over from "head", which may already sit in the Wire's buffer, and
    // goes on with bytes still in the socket.
    EXPECT_EQ(w.exact(2 + big.size()), "ad" + big);
    EXPECT_EQ(w.exact(4), "tail");
    writer.join();
}

TEST_F(WireFraming, SendWritesAllPartsAsOneMessage) {
    Wire w(ours_);
    w.send(pack_u8(1), Wire::s("\xC3\xA9"), std::string("xyz"));
    // 1 + 4 + 2 + 3 = 10 bytes. The count in front of the text is 2 because it counts bytes, not
    // characters.
    EXPECT_EQ(peer_reads(10), std::string("\x01\x00\x00\x00\x02\xC3\xA9xyz", 10));
    peer_closes();
    // The peer is gone: sending fails as a transport failure, without SIGPIPE.
    EXPECT_NE(transport_error_of([&] {
                  // The first send that fails throws and so ends the loop; the repeats allow for
                  // sends that still succeed.
                  for (int i = 0; i < 100; ++i) w.send(std::string(65536, 'x'));
              }),
              "(no TransportError)");
}

}  // namespace
}  // namespace drisk
