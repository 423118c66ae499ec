// Hosts that connect and never prove the code: dropped at the handshake
// deadline, and when the places are full they pay for the newcomer, so that
// they never keep a phone out.
#include "client/flood.h"
#include "service/intake_limits.h"
#include "client/phone_client.h"
#include "raw_phone.h"
#include "test_env.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace drisk {
namespace {
using namespace std::chrono_literals;

constexpr const char* FLOOD_LINE = "Too many connections without the access code";

TEST(Intake, SilentAndTricklingHostsAreCutAndDroppedWhilePhonesAreServed) {
    // The process's caps, but a count of its own: what this flood leaves
    // unsaid must not reach a later test's log. The handshakes' time passes
    // when the test says so. The Env outlives the test: the folder's backup
    // tracker may still be ending its timer when the server is gone.
    static test::TestEnv env;
    test::RunningServer srv("ABCD-EFGH-JKMN", "Test box", IntakeLimits::create({}, env), {}, env);
    constexpr int SILENT = 70;  // above the 64 that one address may hold in the handshake
    std::vector<std::unique_ptr<test::RawPhone>> silent;
    for (int i = 0; i < SILENT; ++i) silent.push_back(std::make_unique<test::RawPhone>(srv.port(), "127.0.0.2", 20s));
    ASSERT_TRUE(srv.log().wait_for(FLOOD_LINE));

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

    // Every connection has its deadline from here on: each got the
    // server's hello, or was closed already.
    for (auto& s : silent) s->read_server_hello();

    // Its hello a byte at a time, a byte still arriving every few seconds:
    // the deadline counts from the accept, not from the last byte.
    const std::string hello = trickle.hello(srv.code(), "Slow");
    for (std::size_t i = 0; i < hello.size() / 2; ++i) {
        ASSERT_EQ(::send(trickle.fd(), hello.data() + i, 1, MSG_NOSIGNAL), 1);
    }
    env.advance(6s);
    ::send(trickle.fd(), hello.data() + hello.size() / 2, 1, MSG_NOSIGNAL);
    env.advance(5s);
    EXPECT_TRUE(trickle.read_to_end().has_value()) << "the trickling host was not dropped";

    // Every silent connection was closed: the oldest six as the newer came,
    // the rest at the deadline; the address paid for itself, once said.
    for (auto& s : silent) EXPECT_TRUE(s->read_to_end().has_value());
    EXPECT_EQ(srv.log().count(FLOOD_LINE), 1u);
    EXPECT_EQ(srv.log().count("from 127.0.0.2"), 1u);
    EXPECT_EQ(srv.log().count("127.0.0.3"), 0u);
    EXPECT_EQ(srv.log().count("Slow"), 0u);
}

// Small places, so that a few dozen hostile connections fill them.
IntakeCaps small_caps() {
    return {.connections = 32, .handshakes = 8, .handshakes_per_group = 4, .sessions_per_device = 2,
            .log_every = 200ms};
}

class FloodedIntake : public ::testing::TestWithParam<client::Flood::Kind> {
protected:
    std::shared_ptr<IntakeLimits> limits = IntakeLimits::create(small_caps());
    test::RunningServer srv{"ABCD-EFGH-JKMN", "Test box", limits};
};

TEST_P(FloodedIntake, APhoneFromAnAddressOfItsOwnIsNeverKeptOut) {
    // Four addresses, fewer than the eight handshake places, each keeping
    // twice its share open and reopening at once what the server closes.
    const std::vector<std::string> hostile = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    client::Flood flood(srv.port(), hostile, 8, GetParam());
    for (int i = 0; i < 500 && flood.closed_by_server() < 50; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GE(flood.closed_by_server(), 50u) << "the flood never filled the places";

    constexpr int ROUNDS = 15;
    int done = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        try {
            client::PhoneClient phone("127.0.0.1", srv.port(), srv.code(), "Pixel", 20s);
            const std::string path = "Photos/" + std::to_string(round) + ".jpg";
            if (phone.put_bytes(path, "picture " + std::to_string(round), 1).status == client::PutStatus::stored_new) {
                phone.end();
                ++done;
            }
        } catch (const client::ClientError& e) {
            ADD_FAILURE() << "round " << round << ": " << e.what();
        }
    }
    EXPECT_EQ(done, ROUNDS);

    // A wrong code is still refused, after its pause, with the reason.
    test::RawPhone wrong(srv.port(), "127.0.0.9", 20s);
    ASSERT_TRUE(wrong.read_server_hello());
    wrong.send(wrong.hello("WXYZ-WXYZ-WXYZ", "Guess"));
    const auto answer = wrong.read_to_end();
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("The access code does not match this server."), std::string::npos);

    // The flood lines name every address that lost connections.
    const auto named = [&](const std::string& address) {
        for (const auto& l : srv.log().lines()) {
            if (l.text.starts_with(FLOOD_LINE) && l.text.find(" from " + address) != std::string::npos) return true;
        }
        return false;
    };
    for (const auto& address : hostile) {
        for (int i = 0; i < 250 && !named(address); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(named(address)) << address;
    }
    EXPECT_FALSE(named("127.0.0.1"));
    EXPECT_FALSE(named("127.0.0.9"));
    EXPECT_EQ(srv.log().count("127.0.0.9: wrong access code."), 1u);
    EXPECT_EQ(srv.log().count("Pixel: done. 1 new"), static_cast<std::size_t>(ROUNDS));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FloodedIntake,
                         ::testing::Values(client::Flood::Kind::silent, client::Flood::Kind::wrong_code),
                         [](const auto& param_info) {
                             return param_info.param == client::Flood::Kind::silent ? "Silent" : "WrongCode";
                         });

TEST(Intake, AFlooderWithTheCodeCannotCutAPhonesHandshake) {
    auto limits = IntakeLimits::create(
        {.connections = 8, .handshakes = 8, .handshakes_per_group = 8, .sessions_per_device = 2, .log_every = 200ms});
    test::RunningServer srv("ABCD-EFGH-JKMN", "Test box", limits);
    // Seven proved connections from one host, under four names.
    std::vector<std::unique_ptr<client::PhoneClient>> flood;
    for (int i = 0; i < 7; ++i) {
        flood.push_back(std::make_unique<client::PhoneClient>("127.0.0.1", srv.port(), srv.code(),
                                                              "Box " + std::to_string(i / 2), 20s, "127.0.0.2"));
    }
    // The phone takes the last place and is still in its handshake.
    test::RawPhone phone(srv.port(), "127.0.0.3", 20s);
    ASSERT_TRUE(phone.read_server_hello());
    // The flooder's bare connection gets in by closing one of its own.
    test::RawPhone bare(srv.port(), "127.0.0.2", 20s);
    EXPECT_TRUE(bare.read_server_hello());

    phone.send(phone.hello(srv.code(), "Pixel"));
    EXPECT_EQ(phone.read(33), std::string(1, '\1') + phone.server_proof(srv.code()));
    EXPECT_TRUE(srv.log().wait_for("Pixel connected from 127.0.0.3."));
    int lost = 0;
    for (auto& f : flood) {
        try {
            f->end();
        } catch (const client::ClientError&) {
            ++lost;
        }
    }
    EXPECT_EQ(lost, 1);
}

TEST(Intake, ADeviceHoldsAtMostItsShareOfConnections) {
    auto limits = IntakeLimits::create(small_caps());
    test::RunningServer srv("ABCD-EFGH-JKMN", "Test box", limits);
    auto first = std::make_unique<client::PhoneClient>("127.0.0.1", srv.port(), srv.code(), "Pixel", 20s);
    client::PhoneClient second("127.0.0.1", srv.port(), srv.code(), "Pixel", 20s);
    // The third is closed without an answer, like any connection over a limit.
    EXPECT_THROW(client::PhoneClient("127.0.0.1", srv.port(), srv.code(), "Pixel", 20s), client::ClientError);
    EXPECT_TRUE(srv.log().wait_for("Pixel: too many connections from this device at once (2)"));
    // Another device is not affected.
    client::PhoneClient tablet("127.0.0.1", srv.port(), srv.code(), "Tablet", 20s);
    tablet.end();

    // A connection that ends gives its place back.
    first->end();
    first.reset();
    std::unique_ptr<client::PhoneClient> again;
    for (int i = 0; i < 100 && !again; ++i) {
        try {
            again = std::make_unique<client::PhoneClient>("127.0.0.1", srv.port(), srv.code(), "Pixel", 20s);
        } catch (const client::ClientError&) {
            std::this_thread::sleep_for(20ms);  // its thread was still ending
        }
    }
    ASSERT_TRUE(again);
    const auto put = again->put_bytes("Notes/a.txt", "a", 1);
    EXPECT_EQ(put.status, client::PutStatus::stored_new) << put.reason;
    again->end();
    second.end();
    EXPECT_EQ(srv.log().count("too many connections from this device"), 1u);
}

}  // namespace
}  // namespace drisk
