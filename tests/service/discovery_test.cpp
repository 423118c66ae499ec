// Discovery over loopback, datagram by datagram.
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

namespace drisk {
namespace {
using namespace std::chrono_literals;

// A UDP socket on loopback that talks to the server's port.
class Asker {
public:
    // The socket is never bound, so the system gives it a port at the first send, and the server's
    // reply comes back to that port.
    explicit Asker(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
    }
    ~Asker() { ::close(fd_); }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    Asker(const Asker&) = delete;
    Asker& operator=(const Asker&) = delete;

    void ask(const std::string& datagram) {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
    }
    // The next reply within `wait`, and the port it came from.
    std::optional<std::string> reply(std::chrono::milliseconds wait, int* from_port = nullptr) {
        // The wait is split into whole seconds and microseconds: 300 ms becomes 0 and 300000, 5 s
        // becomes 5 and 0. A wait of zero would switch the timeout off and block without end.
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A timeout and any other receive error both give nullopt, while an empty datagram gives
        // an empty string.
        if (n < 0) return std::nullopt;
        if (from_port != nullptr) *from_port = ntohs(from.sin_port);
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    int fd_;
    sockaddr_in to_{};
};

TEST(Discovery, ReplyBytesAreExact) {
    test::RunningServer srv("ABCD-EFGH-JKMN", "Alpha");
    Asker asker(srv.port());
    asker.ask("DRISK_DISCOVER");
    int from_port = 0;
    const auto reply = asker.reply(5s, &from_port);
    ASSERT_TRUE(reply);
    const std::string port = std::to_string(srv.port());
    EXPECT_EQ(*reply, "DRISK_HERE\nAlpha\n" + port);
    // "DRISK_HERE" is 10 bytes, "Alpha" 5 and the two line feeds 2, which makes 17. Nothing
    // follows the port's digits.
    EXPECT_EQ(reply->size(), 17 + port.size());  // 22 bytes for port 48620
    EXPECT_EQ(from_port, srv.port());
}

TEST(Discovery, RequestWithWhiteSpaceAroundItIsAnswered) {
    test::RunningServer srv("ABCD-EFGH-JKMN", "Alpha");
    Asker asker(srv.port());
    // The request is 14 bytes, so 498 spaces fill it up to 512 and the "x" is byte 513. An answer
    // shows that the "x" was cut off before the spaces were trimmed, since with it the request
    // would not match.
    const std::string padded_to_cut = "DRISK_DISCOVER" + std::string(512 - 14, ' ') + "x";  // 513: cut to 512
    for (const std::string& req : std::vector<std::string>{"DRISK_DISCOVER\n", "  DRISK_DISCOVER  ", "\t\r\n\v\fDRISK_DISCOVER\r\n", padded_to_cut}) {
        SCOPED_TRACE(::testing::PrintToString(req));
        asker.ask(req);
        EXPECT_EQ(asker.reply(5s), "DRISK_HERE\nAlpha\n" + std::to_string(srv.port()));
    }
}

TEST(Discovery, OtherDatagramsAreIgnoredAndTheServerStillAnswers) {
    test::RunningServer srv("ABCD-EFGH-JKMN", "Alpha");
    Asker asker(srv.port());
    // Near misses: other letter case, a byte too many or too few, a space inside. A zero byte,
    // kept by the explicit length 15, and the no-break space C2 A0 do not count as white space
    // around the request.
    const std::string ignored[] = {
        "drisk_discover", "DRISK_DISCOVERX", "DRISK_ DISCOVER", "xDRISK_DISCOVER", std::string("DRISK_DISCOVER\0", 15),
        "DRISK_DISCOVER\xC2\xA0", "", std::string(600, '\xFF'), "DRISK_HERE", "DRISK_DISCOVE",
    };
    for (const auto& d : ignored) asker.ask(d);
    // Datagrams on loopback arrive in order: a reply to any of the above would come first.
    asker.ask("DRISK_DISCOVER");
    EXPECT_EQ(asker.reply(5s), "DRISK_HERE\nAlpha\n" + std::to_string(srv.port()));
    // The single reply has been taken, so silence here shows that none of the ignored datagrams
    // was answered late.
    EXPECT_EQ(asker.reply(300ms), std::nullopt);
    EXPECT_EQ(srv.log().lines().size(), 1U);  // discovery logs nothing
}

TEST(Discovery, LongNameIsCutAtByte100EvenInsideACharacter) {
    // 99 letters put the two-byte character at bytes 100 and 101: C3 is kept, A9 and "tail" are
    // lost. The name in the reply is then not valid UTF-8, and a reader has to cope with that.
    const std::string name = std::string(99, 'n') + "\xC3\xA9" + "tail";
    test::RunningServer srv("ABCD-EFGH-JKMN", name);
    Asker asker(srv.port());
    asker.ask("DRISK_DISCOVER");
    EXPECT_EQ(asker.reply(5s), "DRISK_HERE\n" + std::string(99, 'n') + "\xC3" + "\n" + std::to_string(srv.port()));
}

TEST(Discovery, NameIsSentAsStoredLineFeedsIncluded) {
    test::RunningServer srv("ABCD-EFGH-JKMN", "two\nlines \xE4\xB8\x83");
    Asker asker(srv.port());
    asker.ask("DRISK_DISCOVER");
    // With a line feed inside the name the reply has four lines, so the port is what follows the
    // last line feed, not what stands on the third line.
    EXPECT_EQ(asker.reply(5s), "DRISK_HERE\ntwo\nlines \xE4\xB8\x83\n" + std::to_string(srv.port()));
}

}  // namespace
}  // namespace drisk
