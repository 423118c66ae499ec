// Hosts that connect and never prove the code: dropped at the handshake
// deadline, capped while they wait, and never in the way of a phone.
#include "phone_client.h"
#include "raw_phone.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace drisk {
namespace {
using namespace std::chrono_literals;

TEST(Intake, SilentAndTricklingHostsAreCappedAndDroppedWhilePhonesAreServed) {
    test::RunningServer srv;
    constexpr int SILENT = 70;  // above the 64 that one address may hold in the handshake
    std::vector<std::unique_ptr<test::RawPhone>> silent;
    for (int i = 0; i < SILENT; ++i) silent.push_back(std::make_unique<test::RawPhone>(srv.port(), "127.0.0.2", 20s));
    ASSERT_TRUE(srv.log().wait_for("Too many connections from 127.0.0.2"));

    // One that sends its hello a byte at a time, never finishing in time.
    test::RawPhone trickle(srv.port(), "127.0.0.3", 20s);
    ASSERT_TRUE(trickle.read_server_hello());

    // A phone elsewhere is served meanwhile.
    {
        client::PhoneClient phone("127.0.0.1", srv.port(), srv.code(), "Pixel");
        EXPECT_EQ(phone.put_bytes("Photos/a.jpg", "a", 1).status, client::PutStatus::stored_new);
        phone.end();
    }
    ASSERT_TRUE(srv.log().wait_for("Pixel: done. 1 new"));

    const std::string hello = trickle.hello(srv.code(), "Slow");
    bool closed = false;
    for (std::size_t i = 0; i < hello.size() && !closed; ++i) {
        closed = ::send(trickle.fd(), hello.data() + i, 1, MSG_NOSIGNAL) < 0;
        std::this_thread::sleep_for(300ms);  // 85 bytes: about 25 s if it were let through
        char c;
        closed = closed || ::recv(trickle.fd(), &c, 1, MSG_DONTWAIT) == 0;
    }
    EXPECT_TRUE(closed) << "the trickling host was not dropped";

    // Every silent connection was closed: the excess at once, the rest at the deadline.
    for (auto& s : silent) EXPECT_TRUE(s->read_to_end().has_value());
    EXPECT_EQ(srv.log().count("Too many connections from 127.0.0.2"), 1u);
    EXPECT_EQ(srv.log().count("Slow"), 0u);
}

}  // namespace
}  // namespace drisk
