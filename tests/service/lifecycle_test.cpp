// Starting and stopping the server, busy ports, and peers from outside the
// local network.
#include "service/lan_address.h"
#include "client/phone_client.h"
#include "raw_phone.h"
#include "test_env.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace drisk {
namespace {
using namespace std::chrono_literals;

// A socket bound to 0.0.0.0:port without address reuse, as another program would hold it.
int occupy(int type, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) ::listen(fd, 1);
    return fd;
}

struct Occupied {
    int fd = -1;
    int port = 0;
    explicit Occupied(int type) {
        for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
            port = test::free_port();
            fd = occupy(type, port);
        }
    }
    ~Occupied() { ::close(fd); }
};

TEST(Lifecycle, StopWhileIdleEndsEveryLoopAndSaysSoOnce) {
    // The server's clock stands still: stop() returns only once its loops
    // have ended, never by waiting them out. The Env outlives the test, as
    // the folder's backup tracker and store may.
    static test::TestEnv env;
    test::RunningServer srv("ABCD-EFGH-JKMN", "Test box", IntakeLimits::shared(), {}, env);
    ASSERT_TRUE(srv.server().running());
    {
        // The accept loop has taken a connection and waits for the next.
        test::RawPhone raw(srv.port());
        ASSERT_TRUE(raw.read_server_hello());
    }
    auto stopping = std::async(std::launch::async, [&] { srv.server().stop(); });
    const bool ended = stopping.wait_for(60s) == std::future_status::ready;
    if (!ended) env.advance(1h);  // lets stop() give up on the loops, so the test ends
    stopping.get();
    EXPECT_TRUE(ended) << "stop() waited for a loop that did not end";
    EXPECT_FALSE(srv.server().running());
    EXPECT_EQ(srv.log().count("Server stopped."), 1U);
    EXPECT_EQ(srv.log().lines().back().kind, "info");
    EXPECT_THROW(client::PhoneClient("127.0.0.1", srv.port(), srv.code(), "Pixel"), client::ClientError);
}

TEST(Lifecycle, TcpPortInUseFailsTheStart) {
    Occupied tcp(SOCK_STREAM);
    ASSERT_GE(tcp.fd, 0);
    test::TempDir dir;
    test::LogRecorder log;
    auto server = BackupServer::create(dir.path().string(), tcp.port, "ABCD-EFGH-JKMN", "box", log.sink());
    try {
        server->start();
        FAIL() << "started on a busy port";
    } catch (const PortBusyError& e) {
        EXPECT_EQ(std::string(e.what()), "Port " + std::to_string(tcp.port) + " is in use by another program.");
    }
    EXPECT_FALSE(server->running());
    EXPECT_EQ(log.count("Listening on port"), 0U);
}

TEST(Lifecycle, BackupFolderThatCannotBeMadeFailsTheStart) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    test::LogRecorder log;
    auto server =
        BackupServer::create((dir / "file" / "backups").string(), test::free_port(), "ABCD-EFGH-JKMN", "box", log.sink());
    EXPECT_THROW(server->start(), BackupFolderError);
    EXPECT_FALSE(server->running());
}

TEST(Lifecycle, UdpPortInUseTurnsDiscoveryOffButTcpWorks) {
    Occupied udp(SOCK_DGRAM);
    ASSERT_GE(udp.fd, 0);
    test::TempDir dir;
    test::LogRecorder log;
    auto server = BackupServer::create(dir.path().string(), udp.port, "ABCD-EFGH-JKMN", "box", log.sink());
    try {
        server->start();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "the TCP port was taken meanwhile: " << e.what();
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].kind, "warn");
    EXPECT_EQ(lines[0].text, "Discovery is off (UDP port " + std::to_string(udp.port) +
                                 " busy: Address already in use). Enter this computer's address in the app instead.");
    EXPECT_EQ(lines[1].kind, "ok");
    EXPECT_EQ(lines[1].text, "Listening on port " + std::to_string(udp.port) + ". Saving to " + dir.path().string());

    client::PhoneClient phone("127.0.0.1", udp.port, "ABCD-EFGH-JKMN", "Pixel");
    phone.end();
    EXPECT_TRUE(client::discover("127.0.0.1", udp.port, 300ms).empty());  // the other program got it
    char buf[64];
    EXPECT_EQ(::recv(udp.fd, buf, sizeof buf, MSG_DONTWAIT), 14);
    server->stop();
    test::wait_for_connections_to_end();
}

TEST(Lifecycle, ConnectionInProgressOutlivesStop) {
    test::RunningServer srv;
    client::PhoneClient phone("127.0.0.1", srv.port(), srv.code(), "Pixel");
    srv.server().stop();
    EXPECT_EQ(phone.put_bytes("Docs/after-stop.txt", "still here", 1700000000000).status, client::PutStatus::stored_new);
    phone.end();
    EXPECT_TRUE(srv.log().wait_for("Pixel: done. 1 new"));
    EXPECT_EQ(test::read_file(srv.backup_dir() / "Pixel" / "Docs" / "after-stop.txt"), "still here");
}

TEST(Lifecycle, PeerAtPublicAddressIsJudgedNotLocal) {
    // Loopback cannot produce such a peer; the test below does, where it may.
    EXPECT_FALSE(is_lan_address("100.64.0.1"));
    EXPECT_FALSE(is_lan_address("8.8.8.8"));
    EXPECT_TRUE(is_lan_address("127.0.0.1"));
}

// Brings up "lo" in the calling thread's own network namespace with an extra
// address that is not local; false (and why) when the system does not allow it.
bool private_network_with(const char* public_addr, std::string& why) {
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("no network namespace: ") + std::strerror(errno);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, public_addr, &sin->sin_addr);
    ok = ok && ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
    if (!ok) why = std::string("cannot set up the namespace: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

TEST(Lifecycle, PeerFromOutsideTheLocalNetworkIsRefused) {
    std::string skip;
    // Namespaces belong to threads: everything runs on one thread of its own,
    // and the server's threads, started from it, share its namespace.
    std::thread([&] {
        if (!private_network_with("100.64.0.1", skip)) return;
        test::RunningServer srv("ABCD-EFGH-JKMN", "Alpha");

        test::RawPhone outsider(srv.port(), "100.64.0.1");
        EXPECT_EQ(outsider.read_to_end(), "") << "nothing is sent to it";
        EXPECT_TRUE(srv.log().wait_for("Refused 100.64.0.1: not a local network address."));
        EXPECT_EQ(srv.log().lines().back().kind, "warn");

        // Discovery from the same address gets no answer; from loopback it does.
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, "100.64.0.1", &from.sin_addr);
        ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(srv.port()));
        ::inet_pton(AF_INET, "100.64.0.1", &to.sin_addr);
        ::sendto(udp, "DRISK_DISCOVER", 14, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        timeval tv{0, 500000};
        ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64];
        EXPECT_LT(::recv(udp, buf, sizeof buf, 0), 0);
        ::close(udp);
        EXPECT_EQ(client::discover("127.0.0.1", srv.port(), 2s).size(), 1U);

        client::PhoneClient local("127.0.0.1", srv.port(), "ABCD-EFGH-JKMN", "Pixel");
        local.end();
    }).join();
    if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace drisk
