#include "service/intake_limits.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace drisk {
namespace {
using namespace std::chrono_literals;

TEST(AddressGroup, IPv4AloneIPv6ByItsSlash64) {
    const struct {
        const char* peer;
        const char* group;
    } cases[] = {
        {"192.168.1.5", "192.168.1.5"},
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:192.168.1.5", "192.168.1.5"},  // a mapped IPv4 address is that address
        {"::FFFF:10.0.0.1", "10.0.0.1"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:a1b2:c3d4:e5f6:789", "2001:db8:1:2::/64"},  // a privacy address of the same host
        {"2001:0db8:0001:0002:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fd12:3456:789a:1::42", "fd12:3456:789a:1::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"fe80::8a2e:370:7334%wlan0", "fe80::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(address_group(c.peer), c.group) << c.peer;
}

// One connection as the intake sees it: the server's end of a socket pair,
// shared with the limits, and the peer's end to see whether it was cut.
struct Conn {
    Conn(IntakeLimits& limits, const std::string& peer, const LogSink& log)
        : fds(pair()), sock(std::make_shared<Socket>(fds[0])), peer_fd(fds[1]), ticket(limits.admit(peer, sock, log)) {}
    ~Conn() { ::close(peer_fd); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // The intake shut the server's end down: the peer reads the end at once.
    bool cut() const {
        char c;
        return ::recv(peer_fd, &c, 1, MSG_DONTWAIT) == 0;
    }

    static std::array<int, 2> pair() {
        std::array<int, 2> fds{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) throw std::runtime_error("socketpair");
        return fds;
    }

    std::array<int, 2> fds;
    std::shared_ptr<Socket> sock;
    int peer_fd = -1;
    IntakeLimits::Ticket ticket;
};

class IntakeLimitsTest : public ::testing::Test {
protected:
    std::shared_ptr<IntakeLimits> make(IntakeCaps caps) { return IntakeLimits::create(caps); }
    std::unique_ptr<Conn> connect(IntakeLimits& limits, const std::string& peer) {
        return std::make_unique<Conn>(limits, peer, log);
    }
    std::vector<std::string> lines;
    LogSink log = [this](const std::string& kind, const std::string& text) {
        EXPECT_EQ(kind, "warn");
        lines.push_back(text);
    };
};

TEST_F(IntakeLimitsTest, TheBusiestAddressLosesItsOldestHandshakeAndTheNewcomerGetsIn) {
    auto limits = make({.connections = 16, .handshakes = 4, .handshakes_per_group = 3, .log_every = 1h});
    std::vector<std::unique_ptr<Conn>> flood;
    for (int i = 0; i < 3; ++i) flood.push_back(connect(*limits, "10.0.0.1"));
    auto other = connect(*limits, "10.0.0.2");
    for (const auto& c : flood) ASSERT_TRUE(c->ticket);
    EXPECT_TRUE(lines.empty());

    // The handshake places are full: a phone from an address of its own gets
    // in, and the oldest of the address holding the most pays.
    auto phone = connect(*limits, "10.0.0.9");
    EXPECT_TRUE(phone->ticket);
    EXPECT_TRUE(flood[0]->cut());
    EXPECT_FALSE(flood[1]->cut());
    EXPECT_FALSE(other->cut());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Too many connections without the access code; closed the oldest to let new ones in: 1 from "
                        "10.0.0.1.");

    // The flooder reopening only ever pushes out its own connections, and
    // the line waits for its minute.
    for (int i = 0; i < 5; ++i) {
        auto again = connect(*limits, "10.0.0.1");
        EXPECT_TRUE(again->ticket);
        flood.push_back(std::move(again));
    }
    EXPECT_FALSE(phone->cut());
    EXPECT_FALSE(other->cut());
    EXPECT_EQ(lines.size(), 1u);

    // A proved phone frees its handshake place: the next one needs no cut.
    ASSERT_TRUE(phone->ticket.start_session("Pixel"));
    const std::size_t cut_before = std::ranges::count_if(flood, [](const auto& c) { return c->cut(); });
    auto second = connect(*limits, "10.0.0.8");
    EXPECT_TRUE(second->ticket);
    EXPECT_EQ(std::ranges::count_if(flood, [](const auto& c) { return c->cut(); }), cut_before);
}

// Who pays for a newcomer when a limit is full: the connections held before
// it (a device name for a proved one), the newcomer, whether it gets in and
// which of the held ones are closed for it.
struct PayCase {
    const char* what;
    IntakeCaps caps;
    std::vector<std::pair<std::string, std::string>> held;  // peer, device ("" while in the handshake)
    std::string newcomer;
    bool admitted;
    std::vector<std::size_t> cut;
};

TEST_F(IntakeLimitsTest, WhoPaysForTheNewcomer) {
    const IntakeCaps hs3{.connections = 16, .handshakes = 3, .handshakes_per_group = 3, .log_every = 1h};
    const IntakeCaps total6{.connections = 6, .handshakes = 6, .handshakes_per_group = 6, .sessions_per_device = 2,
                            .log_every = 1h};
    const std::vector<PayCase> cases = {
        {"the busiest address loses its oldest",
         {.connections = 16, .handshakes = 4, .handshakes_per_group = 3, .log_every = 1h},
         {{"10.0.0.1", ""}, {"10.0.0.1", ""}, {"10.0.0.1", ""}, {"10.0.0.2", ""}},
         "10.0.0.9",
         true,
         {0}},
        {"an address at its share crowds out only itself, mapped or not",
         {.connections = 16, .handshakes = 8, .handshakes_per_group = 2, .log_every = 1h},
         {{"::ffff:10.0.0.1", ""}, {"10.0.0.1", ""}, {"10.0.0.2", ""}},
         "10.0.0.1",
         true,
         {0}},
        {"lone handshakes of other addresses are never cut: the newcomer is closed",
         hs3,
         {{"10.0.0.1", ""}, {"10.0.0.2", ""}, {"10.0.0.3", ""}},
         "10.0.0.4",
         false,
         {}},
        {"a tie goes against the newcomer's own address",
         hs3,
         {{"10.0.0.7", ""}, {"10.0.0.7", ""}, {"10.0.0.8", ""}},
         "10.0.0.8",
         true,
         {2}},
        {"another address of the same IPv6 /64 counts with the first",
         {.connections = 16, .handshakes = 2, .handshakes_per_group = 2, .log_every = 1h},
         {{"fe80::1%eth0", ""}, {"10.0.0.7", ""}},
         "fe80::2%eth0",
         true,
         {0}},
        {"a proved flooder at the total loses its own session, not the phone's handshake",
         total6,
         {{"10.0.0.2", "A"}, {"10.0.0.2", "A"}, {"10.0.0.2", "B"}, {"10.0.0.2", "B"}, {"10.0.0.2", "C"},
          {"10.0.0.3", ""}},
         "10.0.0.2",
         true,
         {0}},
        {"a phone from another address gets in, the flooder losing a session, not its lone handshake",
         total6,
         {{"10.0.0.2", "A"}, {"10.0.0.2", "A"}, {"10.0.0.2", "B"}, {"10.0.0.2", "B"}, {"10.0.0.2", "C"},
          {"10.0.0.2", ""}},
         "10.0.0.3",
         true,
         {0}},
        {"a flooder spreading one session per name is closed, the phone's handshake kept",
         total6,
         {{"10.0.0.2", "A"}, {"10.0.0.2", "B"}, {"10.0.0.2", "C"}, {"10.0.0.2", "D"}, {"10.0.0.2", "E"},
          {"10.0.0.3", ""}},
         "10.0.0.2",
         false,
         {}},
        {"a full total takes the device with the most sessions before a lone handshake",
         {.connections = 4, .handshakes = 4, .handshakes_per_group = 4, .log_every = 1h},
         {{"10.0.0.1", "Laptop"}, {"10.0.0.1", "Laptop"}, {"10.0.0.1", "Laptop"}, {"10.0.0.2", ""}},
         "10.0.0.3",
         true,
         {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto limits = make(c.caps);
        std::vector<std::unique_ptr<Conn>> held;
        for (const auto& [peer, device] : c.held) {
            held.push_back(connect(*limits, peer));
            ASSERT_TRUE(held.back()->ticket);
            if (!device.empty()) {
                ASSERT_TRUE(held.back()->ticket.start_session(device));
            }
        }
        // A cut connection keeps its place until its thread has ended; a
        // thread per connection stands in for the session, ending when cut.
        std::vector<std::thread> threads;
        for (auto& h : held) {
            threads.emplace_back([h = h.get()] {
                char ch;
                (void)::recv(h->peer_fd, &ch, 1, 0);  // returns once either end is shut down
                IntakeLimits::Ticket gone = std::move(h->ticket);
            });
        }
        auto newcomer = connect(*limits, c.newcomer);
        EXPECT_EQ(static_cast<bool>(newcomer->ticket), c.admitted);
        std::vector<std::size_t> cut;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (held[i]->cut()) cut.push_back(i);
        }
        EXPECT_EQ(cut, c.cut);
        for (auto& h : held) ::shutdown(h->peer_fd, SHUT_RDWR);
        for (auto& t : threads) t.join();
    }
}

TEST_F(IntakeLimitsTest, TheFloodLinesNameAddressesByCountAndSayWhenNewcomersAreClosed) {
    auto quick = make({.connections = 64, .handshakes = 2, .handshakes_per_group = 2, .log_every = 0ms});
    std::vector<std::unique_ptr<Conn>> more;
    more.push_back(connect(*quick, "10.0.0.7"));
    more.push_back(connect(*quick, "10.0.0.7"));
    more.push_back(connect(*quick, "fe80::1%eth0"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.back(), "Too many connections without the access code; closed the oldest to let new ones in: 1 "
                            "from 10.0.0.7.");
    more.push_back(connect(*quick, "fe80::2%eth0"));
    EXPECT_TRUE(more[2]->cut());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Too many connections without the access code; closed the oldest to let new ones in: 1 from "
                        "fe80::/64.");
    // One handshake per address: nobody pays, the newcomer is closed.
    EXPECT_FALSE(connect(*quick, "10.0.0.9")->ticket);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "Too many addresses connecting without the access code (2 waiting); closing new ones until "
                        "some end.");
}

TEST_F(IntakeLimitsTest, AWaitingWrongCodeEndsEarlyWhenCutAndACutConnectionIsNeverAccepted) {
    auto limits = make({.connections = 16, .handshakes = 2, .handshakes_per_group = 2, .log_every = 1h});
    auto wrong = connect(*limits, "10.0.0.1");
    auto later = connect(*limits, "10.0.0.1");
    // The refusal's pause, on the connection's own thread.
    auto paused = std::async(std::launch::async, [&] { return wrong->ticket.pause(30s); });
    auto phone = connect(*limits, "10.0.0.2");
    ASSERT_EQ(paused.wait_for(20s), std::future_status::ready) << "the pause was not ended by the cut";
    EXPECT_FALSE(paused.get());
    EXPECT_TRUE(wrong->cut());
    // A cut connection that then proves the code is still not let in.
    EXPECT_FALSE(wrong->ticket.start_session("Pixel"));
    // One that is not cut waits its full pause.
    EXPECT_TRUE(later->ticket.pause(1ms));
    // No ticket (the fuzzer's sessions): just the pause.
    IntakeLimits::Ticket none;
    EXPECT_TRUE(none.pause(1ms));
    EXPECT_TRUE(none.start_session("Pixel"));
}

TEST_F(IntakeLimitsTest, ADeviceHoldsAtMostItsShareOfSessions) {
    auto limits = make({.connections = 16, .handshakes = 8, .handshakes_per_group = 8, .sessions_per_device = 2,
                        .log_every = 1h});
    auto a = connect(*limits, "10.0.0.1");
    auto b = connect(*limits, "10.0.0.1");
    auto c = connect(*limits, "10.0.0.1");
    auto other = connect(*limits, "10.0.0.2");
    EXPECT_TRUE(a->ticket.start_session("Pi\nxel"));
    EXPECT_TRUE(b->ticket.start_session("Pi\nxel"));
    EXPECT_FALSE(c->ticket.start_session("Pi\nxel"));
    EXPECT_TRUE(other->ticket.start_session("Laptop"));  // another device is not affected
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Pi\\nxel: too many connections from this device at once (2); closing new ones until some "
                        "end.");
    a.reset();  // a session ends: its place is free
    auto d = connect(*limits, "10.0.0.1");
    EXPECT_TRUE(d->ticket.start_session("Pi\nxel"));
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(IntakeLimitsTest, AFullTotalCutsTheDeviceWithTheMostSessionsUntilNoneHoldsTwo) {
    auto limits = make({.connections = 4, .handshakes = 4, .handshakes_per_group = 4, .log_every = 1h});
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connect(*limits, "10.0.0.1"));
        ASSERT_TRUE(held.back()->ticket.start_session("Laptop"));
    }
    held.push_back(connect(*limits, "10.0.0.2"));  // still in the handshake, alone from its address

    // A cut connection keeps its place until its thread has ended; here a
    // thread per connection stands in for the session, ending when cut.
    std::vector<std::thread> threads;
    for (auto& c : held) {
        threads.emplace_back([c = c.get()] {
            char ch;
            (void)::recv(c->peer_fd, &ch, 1, 0);  // returns once either end is shut down
            IntakeLimits::Ticket gone = std::move(c->ticket);
        });
    }

    auto phone = connect(*limits, "10.0.0.3");
    EXPECT_TRUE(phone->ticket);
    EXPECT_TRUE(held[0]->cut());
    ASSERT_TRUE(phone->ticket.start_session("Pixel"));
    auto tablet = connect(*limits, "10.0.0.4");
    EXPECT_TRUE(tablet->ticket);
    EXPECT_TRUE(held[1]->cut());
    ASSERT_TRUE(tablet->ticket.start_session("Tablet"));
    EXPECT_FALSE(held[2]->cut());
    EXPECT_FALSE(held[3]->cut());
    EXPECT_FALSE(phone->cut());

    // One session per device and a lone handshake: no one is cut to let a
    // newcomer in, it is closed, and that is said once.
    EXPECT_FALSE(connect(*limits, "10.0.0.7")->ticket);
    EXPECT_FALSE(connect(*limits, "10.0.0.7")->ticket);
    EXPECT_FALSE(held[2]->cut());
    EXPECT_FALSE(held[3]->cut());
    EXPECT_EQ(std::ranges::count_if(lines, [](const auto& l) { return l.starts_with("Too many connections at once"); }),
              1);
    EXPECT_EQ(limits->open_connections(), 4u);
    for (auto& c : held) ::shutdown(c->peer_fd, SHUT_RDWR);
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace drisk
