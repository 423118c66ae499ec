// Hostile bytes from a peer: each gets its line or silence, the connection
// closes, and nothing is left behind.
#include "client/phone_client.h"
#include "raw_phone.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace drisk {
namespace {
using namespace std::chrono_literals;

// When this lists /proc/self/fd, the iterator's own open directory is one of the entries. The
// baseline and the later count both include it, so it cancels out in the comparison.
std::size_t entries_in(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// Waits (bounded) until the process holds no more descriptors and threads than before.
::testing::AssertionResult back_to(std::size_t fds, std::size_t threads) {
    // At most 100 rounds of 50 ms, so about 5 seconds. Server threads end on their own schedule
    // after a phone is gone, so a single look right after the close could still count one of them.
    // The test is "no more than before" because a count may also fall below its baseline.
    for (int i = 0; i < 100; ++i) {
        if (entries_in("/proc/self/fd") <= fds && entries_in("/proc/self/task") <= threads) {
            return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(50ms);
    }
    // The counts are read afresh for the message, so they can differ from those that failed the
    // last round.
    return ::testing::AssertionFailure() << entries_in("/proc/self/fd") << " descriptors (was " << fds << "), "
                                         << entries_in("/proc/self/task") << " threads (was " << threads << ")";
}

// The hello is these 8 bytes, a 32-byte nonce, a 32-byte proof, then the name behind its 4-byte
// big-endian length. NONCE and PROOF are mere filler of the right size.
const std::string MAGIC = "DRISK001";
const std::string NONCE(32, 'n');
const std::string PROOF(32, 'p');

struct BadHello {
    const char* what;
    std::string bytes;        // sent after the server hello, then the phone stops sending
    const char* bad_line;     // expected `bad` line, or nullptr for silence
};

TEST(BadInput, MalformedOrTruncatedHellosGetTheirLineOrSilence) {
    test::RunningServer srv;
    // Taken once the server is up, so its own descriptors and threads belong to the baseline and
    // only those of the connections can exceed it.
    const std::size_t fds = entries_in("/proc/self/fd");
    const std::size_t threads = entries_in("/proc/self/task");
    // Input that merely stops short is silent; a line needs a field that is complete and wrong.
    // The 4 GiB name is refused on its length alone, as no name bytes follow, and 257 is one above
    // the longest accepted name. Since PROOF matches no code, those two lines also show that the
    // length is judged before the proof.
    const BadHello cases[] = {
        {"nothing", "", nullptr},
        {"part of the magic", "DRISK00", nullptr},
        {"wrong magic", "XRISK001", "not a Drisk app"},
        {"lower-case magic", "drisk001" + NONCE, "not a Drisk app"},
        {"magic and part of the nonce", MAGIC + NONCE.substr(0, 20), nullptr},
        {"no name field", MAGIC + NONCE + PROOF, nullptr},
        {"part of the name length", MAGIC + NONCE + PROOF + std::string(2, '\0'), nullptr},
        {"name cut short", MAGIC + NONCE + PROOF + test::be32(10) + "abc", nullptr},
        {"name of 4 GiB", MAGIC + NONCE + PROOF + test::be32(0xFFFFFFFFU), "text field too long"},
        {"name of 257 bytes", MAGIC + NONCE + PROOF + test::be32(257) + std::string(257, 'n'), "text field too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One server serves all the cases and its log keeps growing, so each case is measured
        // against the line count at its start.
        const std::size_t before = srv.log().lines().size();
        test::RawPhone phone(srv.port());
        ASSERT_TRUE(phone.read_server_hello());
        phone.send(c.bytes);
        phone.close_sending();
        EXPECT_EQ(phone.read_to_end(), "") << "the server closes without an answer";
        const auto lines = srv.log().lines();  // complete: the server has closed
        if (c.bad_line == nullptr) {
            EXPECT_EQ(lines.size(), before);
        } else {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back().kind, "bad");
            EXPECT_EQ(lines.back().text, std::string("127.0.0.1: ") + c.bad_line);
        }
    }
    EXPECT_TRUE(back_to(fds, threads));
}

TEST(BadInput, BrokenCommandsAfterTheHandshake) {
    test::RunningServer srv;
    const std::size_t fds = entries_in("/proc/self/fd");
    const std::size_t threads = entries_in("/proc/self/task");
    // After the handshake the device is known, so a broken-off connection is logged under its
    // name, while a malformed field or command is logged under the peer's address.
    const std::string early = "Pixel: connection ended early (device disconnected). 0 files were saved; the next "
                              "backup continues from there.";
    // Command 1 is followed by a 4-byte entry count and then each entry's path; command 2 starts
    // with a path. Where the explicit length 5 is given, it keeps the zero bytes of the count,
    // which would otherwise end the literal.
    const struct {
        const char* what;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"closed before a command", "", early},
        {"closed inside a check batch count", "\x01\x00", early},
        {"closed inside a check entry", std::string("\x01\x00\x00\x00\x01", 5) + test::be32(5) + "ab", early},
        {"check path of 4 GiB", std::string("\x01\x00\x00\x00\x01", 5) + test::be32(0xFFFFFFFFU),
         "127.0.0.1: text field too long"},
        {"upload path of 4 GiB", "\x02" + test::be32(0xFFFFFFFFU), "127.0.0.1: text field too long"},
        {"unknown command", std::string(1, '\x09'), "127.0.0.1: unknown command 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::RawPhone phone(srv.port());
        ASSERT_TRUE(phone.read_server_hello());
        phone.send(phone.hello(srv.code(), "Pixel"));
        // 33 bytes are the acceptance byte 1 and the server's 32-byte proof. Reading them first
        // makes sure the bytes that follow are taken as commands.
        ASSERT_EQ(phone.read(33), '\1' + phone.server_proof(srv.code()));
        phone.send(c.bytes);
        phone.close_sending();
        EXPECT_EQ(phone.read_to_end(), "");
        EXPECT_EQ(srv.log().lines().back().text, c.line);
    }
    // The backup of these connections waits for more until the server stops.
    srv.server().stop();
    EXPECT_TRUE(back_to(fds, threads));
}

TEST(BadInput, PeerThatVanishesWhileTheServerWaitsLeavesNothingBehind) {
    test::RunningServer srv;
    const std::size_t fds = entries_in("/proc/self/fd");
    const std::size_t threads = entries_in("/proc/self/task");
    for (int i = 0; i < 20; ++i) {
        test::RawPhone phone(srv.port());
        // Even rounds take the server's hello before resetting, odd rounds leave it unread, so the
        // peer disappears at different points of the exchange.
        if (i % 2 == 0) {
            ASSERT_TRUE(phone.read_server_hello());
        }
        // The magic is right but nothing follows it, so the server has no reason to log a bad line
        // and is left wanting the nonce.
        phone.send(MAGIC);
        phone.reset();
    }
    EXPECT_TRUE(back_to(fds, threads));
    // The one line is the server's own start line; peers that never gave a name add nothing.
    EXPECT_EQ(srv.log().lines().size(), 1U);
    srv.server().stop();
}

TEST(BadInput, PhoneTextCannotForgeLogLines) {
    test::RunningServer srv;
    {
        // C2 9B is U+009B, a terminal control character in UTF-8. The literal is split before "2J"
        // because the hex escape would otherwise take in the digit 2.
        client::PhoneClient phone("127.0.0.1", srv.port(), srv.code(), "Pixel\x7f\xc2\x9b" "2J");
        EXPECT_EQ(phone.put_bytes("Photos/x\nServer stopped.\x1b[2J.jpg", "a", 1).status, client::PutStatus::stored_new);
        // E2 80 AE is U+202E, which reverses the display direction: "gpj.exe" after it would be
        // shown as "exe.jpg".
        phone.put_bytes("Photos/\xe2\x80\xaegpj.exe", "b", 1);
        phone.end();
    }
    ASSERT_TRUE(srv.log().wait_for(": done."));
    for (const auto& l : srv.log().lines()) {
        // The bytes are read as unsigned char; as signed values, those of ordinary UTF-8 text
        // would be negative and fail the test for being below 0x20.
        for (const unsigned char c : l.text) EXPECT_FALSE(c < 0x20 || c == 0x7f) << l.text;
        EXPECT_EQ(l.text.find("\xc2\x9b"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("\xe2\x80\xae"), std::string::npos) << l.text;
    }
    EXPECT_EQ(srv.log().count("+ Pixel\\x7f\\u009b2J/Photos/x\\nServer stopped.\\x1b[2J.jpg"), 1u);
    EXPECT_EQ(srv.log().count("/Photos/\\u202egpj.exe"), 1u);
    // The stored name is the phone's, byte for byte.
    EXPECT_TRUE(std::filesystem::exists(srv.backup_dir() / "Pixel\x7f\xc2\x9b" "2J" / "Photos" / "x\nServer stopped.\x1b[2J.jpg"));
}

}  // namespace
}  // namespace drisk
