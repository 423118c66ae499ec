// The control socket over real Unix sockets, in front of a real backup
// server on loopback: who may connect, each request, bad input, and clients
// that do not read while a phone backs up.
#include "control/control_client.h"
#include "control/control_server.h"
#include "client/phone_client.h"
#include "program.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace drisk {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// A connection that speaks raw lines, to send what no client would.
class RawConnection {
public:
    // A failed connection is remembered, not thrown, so that a test can ask connected() and a
    // forked child can turn it into an exit code.
    explicit RawConnection(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The copy stops one byte short of the array and addr starts zeroed, so the path stays
        // terminated; a longer one would be cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_.get(); }
    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL makes a closed connection an error return. Without it SIGPIPE would end
            // the whole test program.
            const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the service closed: what it said is still there to read
            sent += static_cast<std::size_t>(n);
        }
    }
    // One line, or "" when the connection ended or nothing came within `limit`.
    std::string line(std::chrono::milliseconds limit = 10s) {
        // Set once for the whole line, so bytes that trickle in do not extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // One receive can bring several lines. The rest stays in buf_, and the next call returns
        // it without touching the socket.
        while (buf_.find('\n') == std::string::npos && !ended_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
            if (left <= 0ms) return "";
            pollfd p{fd_.get(), POLLIN, 0};
            // A time-out and an interrupted poll both go back to the top, where the time left
            // decides.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char b[65536];
            const ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
            // An error counts as the end too. Text without a line break at that point is never
            // returned as a line.
            if (n <= 0) ended_ = true;
            else buf_.append(b, static_cast<std::size_t>(n));
        }
        const std::size_t nl = buf_.find('\n');
        if (nl == std::string::npos) return "";
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
    }
    // Takes the next line as the answer, so it suits connections on which nothing arrives unasked.
    // With no line in time the result is null, which callers can tell from an object.
    json answer(const std::string& request) {
        send(request + "\n");
        const std::string l = line();
        return l.empty() ? json() : json::parse(l);
    }
    // True when the service closed the connection (bounded wait, everything
    // before it read and dropped).
    bool closed_by_service(std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // ended_ is set inside line(). The buffer is cleared each round because a line already
        // waiting there would keep line() from reading the socket and so from seeing the end.
        while (!ended_ && std::chrono::steady_clock::now() < deadline) {
            line(200ms);
            buf_.clear();
        }
        return ended_;
    }

private:
    Socket fd_;
    bool connected_ = false;
    bool ended_ = false;
    std::string buf_;
};

// The front end's side, with what the protocol needs and nothing more.
class TestHost final : public ControlHost {
public:
    explicit TestHost(std::shared_ptr<BackupServer> server) : server_(std::move(server)) {}
    ServiceState state() override {
        // The values fill ServiceState in the order of its members, so that order matters here.
        // The port, name, folder and code are read from the running server each time.
        return {server_->running(), ::getpid(),      server_->port(), server_->backup_dir().string(),
                server_->name(),    {"192.0.2.1"}, server_->code()};
    }
    std::vector<BackupInProgress> backups() override { return {{"Pixel", "127.0.0.1", 1700000000, 2, 300}}; }
    // Changes the code on the real server, tells the subscribers, and only then answers. An empty
    // reply means success; any other text becomes the error of the answer.
    void new_code(ControlReply done) override {
        server_->set_code("NEWC-ODEA-BCDE");
        // The fixture clears this pointer before it destroys the control server, so null has to be
        // allowed for.
        if (control != nullptr) control->state_changed();
        done("");
    }
    // Ports 1 and 2 are scripted: 1 is refused with a reason, 2 throws. Any other change is only
    // written down and not applied, so the server keeps its port and name.
    void change_settings(const SettingsChange& change, ControlReply done) override {
        if (change.port == 1) return done("Port 1 cannot be used here.");
        if (change.port == 2) throw std::logic_error("the host tripped");
        changed_port = change.port;
        done("");
    }
    void stop() override { stopped = true; }
    // False tells the service that there is no window to bring up; the request is then answered
    // with an error.
    bool show() override { return false; }

    // Atomic because stop() may be called from another thread than the test's, which reads it.
    std::atomic<bool> stopped{false};
    std::optional<std::int64_t> changed_port;  // read after the answer came
    ControlServer* control = nullptr;

private:
    std::shared_ptr<BackupServer> server_;
};

// Puts a control server in front of a real backup server. The control server holds references to
// host and log, so it is declared after them and destroyed before them; dir comes first, so the
// folders outlive everything that uses them.
class ControlTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path socket_path = dir / "run" / "control";
    test::LogRecorder recorder;
    // Every log line goes both to the recent lines that subscribers are sent and to the recorder,
    // where the tests wait for it.
    std::shared_ptr<LogFanOut> log = std::make_shared<LogFanOut>(CONTROL_RECENT_LINES, recorder.sink());
    std::shared_ptr<BackupServer> server;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<ControlServer> control;
    // Where the server's backup reports go, as the console forwards them.
    std::atomic<ControlServer*> reports_to{nullptr};

    void SetUp() override {
        // A port that was free when asked for can be taken before the server binds it, so a failed
        // start is tried again with a new server and port. The sixth failure is passed on.
        for (int attempt = 0;; ++attempt) {
            server = BackupServer::create((dir / "backups").string(), test::free_port(), "ABCD-EFGH-JKMN", "Test box",
                                          fan_out_sink(log));
            // Reads the pointer at each report, because the control server does not exist yet when
            // the observer is set. While it is null, reports are dropped.
            server->set_backup_observer([this](const BackupReport& r) {
                if (ControlServer* c = reports_to.load()) c->backup_reported(r);
            });
            try {
                server->start();
                break;
            } catch (const std::exception&) {
                if (attempt >= 5) throw;
            }
        }
        host = std::make_unique<TestHost>(server);
        // Made after the backup server has started, so the server's first log lines reach
        // subscribers only as recent lines.
        control = std::make_unique<ControlServer>(claim_control_socket(socket_path), *host, *log);
        host->control = control.get();
    }
    void TearDown() override {
        // Both pointers are cleared before the control server goes, so that later calls from the
        // host or the observer find null. The backup server is stopped after that.
        host->control = nullptr;
        reports_to = nullptr;
        control.reset();
        server->stop();
        test::wait_for_connections_to_end();
    }
};

// Sends every request over a single connection, so each bad line also proves that the connection
// outlives it. The order counts: the second "code" must show what "new_code" set just before.
TEST_F(ControlTest, EachRequestGetsItsAnswerAndBadLinesAnErrorOnTheSameConnection) {
    struct Case {
        std::string request;
        bool ok;
        std::string check;  // a member that must hold `want`, or the error's beginning
        json want;
    };
    // An id of any JSON type comes back unchanged. "hello" may leave out the protocol. The last
    // two rows are well-formed JSON and are refused for their nesting, while the rows before them
    // are no JSON, hold bytes that are not UTF-8, or are not an object.
    const std::vector<Case> cases = {
        {R"({"request":"hello","protocol":1})", true, "protocol", CONTROL_PROTOCOL_VERSION},
        {R"({"request":"hello"})", true, "pid", ::getpid()},
        {R"({"request":"state","id":{"x":[1]}})", true, "id", json{{"x", {1}}}},
        {R"({"request":"state"})", true, "/state/addresses/0", "192.0.2.1"},
        {R"({"request":"code"})", true, "code", "ABCD-EFGH-JKMN"},
        {R"({"request":"new_code","id":3})", true, "code", "NEWC-ODEA-BCDE"},
        {R"({"request":"code"})", true, "code", "NEWC-ODEA-BCDE"},
        {R"({"request":"backups"})", true, "/backups/0/bytes", 300},
        {R"({"request":"phones"})", true, "phones", json::array()},
        {R"({"request":"settings","port":50001})", true, "/state/name", "Test box"},
        {R"({"request":"settings","port":1})", false, "Port 1 cannot be used here.", {}},
        {R"({"request":"settings","port":0})", false, "The port must be a whole number from 1 to 65535.", {}},
        {R"({"request":"settings","port":"50001"})", false, "The port must be", {}},
        {R"({"request":"settings","backup_dir":""})", false, "The backup folder must be", {}},
        {R"({"request":"settings","backup_dir":"backups/elsewhere"})", false,
         "The backup folder must be an absolute path", {}},
        {R"({"request":"settings","backup_dir":"~/elsewhere"})", false, "The backup folder must be an absolute", {}},
        {R"({"request":"settings","backup_dir":"/tmp/a\u0000b"})", false,
         "The backup folder's path holds a NUL character.", {}},
        {R"({"request":"settings","name":"a\u0000b"})", false, "The server name holds a NUL character.", {}},
        // A handler that fails in a way nobody foresaw answers like any refusal.
        {R"({"request":"settings","port":2,"id":8})", false, "The request failed: the host tripped", {}},
        {R"({"request":"settings","name":7})", false, "The server name must be", {}},
        {R"({"request":"settings"})", false, "Name at least one of", {}},
        {R"({"request":"show"})", false, "This service runs without a window.", {}},
        {R"({"request":"fly","id":"x"})", false, "Unknown request \"fly\".", {}},
        {R"({"request":5})", false, "A request names what it asks in \"request\".", {}},
        {R"({"id":5})", false, "A request names what it asks", {}},
        {"hello there", false, "Not a request", {}},
        {"[1,2,3]", false, "Not a request", {}},
        {"\"state\"", false, "Not a request", {}},
        {R"({"request":"state"} {"request":"state"})", false, "Not a request", {}},
        {std::string("{\"request\":\"st\xff\xfe\"}"), false, "Not a request", {}},
        {std::string(20, '[') + std::string(20, ']'), false, "Not a request", {}},
        {R"({"request":"state","x":[[[[[[[[[[1]]]]]]]]]]})", false, "Not a request", {}},
    };
    RawConnection c(socket_path);
    ASSERT_TRUE(c.connected());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        const json a = c.answer(k.request);
        ASSERT_TRUE(a.is_object()) << "no answer";
        EXPECT_EQ(a["ok"], k.ok) << a.dump();
        if (k.ok) {
            // A bare member name gets the leading slash a JSON pointer needs, "pid" becoming
            // "/pid". Names that begin with one reach inside, as "/state/addresses/0" does.
            const json::json_pointer where(k.check.front() == '/' ? k.check : "/" + k.check);
            ASSERT_TRUE(a.contains(where)) << a.dump();
            EXPECT_EQ(a[where], k.want) << a.dump();
        } else {
            // rfind from position 0 can match only at the start, so the row gives the beginning of
            // the error, not all of it.
            EXPECT_EQ(a.value("error", std::string()).rfind(k.check, 0), 0U) << a.dump();
        }
    }
    EXPECT_EQ(server->code(), "NEWC-ODEA-BCDE");
    // Still the value of the one accepted change: the refused and the failing requests after it
    // must leave no trace.
    EXPECT_EQ(host->changed_port, 50001);
    // The text of an unexpected exception goes to the log as well as into the answer.
    EXPECT_TRUE(recorder.wait_for("A control request failed: the host tripped"));
    // Blank lines are no requests and get no answer; "stop" is answered, then
    // the connection ends.
    EXPECT_EQ(c.answer("\r\n\n" R"({"request":"stop","id":9})"), (json{{"ok", true}, {"id", 9}}));
    EXPECT_TRUE(c.closed_by_service());
    EXPECT_TRUE(host->stopped);
}

// One client asks while a second one watches. A new subscriber gets the lines logged earlier, then
// the state, then the running backups, and after that the events as they happen.
TEST_F(ControlTest, ClientSeesTheServiceAndSubscriberGetsRecentLinesThenLiveOnes) {
    const auto c = ControlClient::connect(socket_path);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->pid(), ::getpid());
    EXPECT_EQ(c->state().port, server->port());
    EXPECT_EQ(c->code(), "ABCD-EFGH-JKMN");
    // The host's refusal of port 1 arrives at the caller as an exception.
    EXPECT_THROW(c->change_settings({.port = 1}), ControlError);
    EXPECT_FALSE(c->show());

    const auto watcher = ControlClient::connect(socket_path);
    ASSERT_TRUE(watcher);
    watcher->subscribe();
    // Waits at most ten seconds for each event; if none comes the result is null, and the checks
    // on it fail instead of the test hanging.
    auto next = [&] { return watcher->next_event(10s).value_or(json()); };
    const json first = next();
    EXPECT_EQ(first["event"], "log");
    // The backup server logged this before the control server existed, so it can come only from
    // the lines that were kept.
    EXPECT_EQ(first["text"].get<std::string>().rfind("Listening on port ", 0), 0U) << first.dump();
    EXPECT_EQ(next()["event"], "state");
    EXPECT_EQ(next()["backups"][0]["device"], "Pixel");

    {
        client::PhoneClient phone("127.0.0.1", static_cast<int>(server->port()), "ABCD-EFGH-JKMN", "Pixel 8");
        phone.end();
    }
    bool seen = false;
    // The session logs other lines as well, so up to 20 events are searched for the one that ends
    // it.
    for (int i = 0; i < 20 && !seen; ++i) {
        const json e = next();
        seen = e["event"] == "log" && e["text"].get<std::string>().find("Pixel 8: done.") != std::string::npos;
    }
    EXPECT_TRUE(seen);
    c->new_code();  // the host changed the code: a subscriber hears of the state
    seen = false;
    // Log events still under way may come before the state event, so those are skipped.
    for (int i = 0; i < 20 && !seen; ++i) seen = next()["event"] == "state";
    EXPECT_TRUE(seen);
}

TEST_F(ControlTest, SubscriberHearsOfEachBackupAsItEndsAndIsDecided) {
    server->tracker()->set_quiet_period(std::chrono::milliseconds(0));  // the session is the whole backup
    // Connects the server's reports to the control server, which the other tests leave undone.
    reports_to = control.get();
    const auto watcher = ControlClient::connect(socket_path);
    ASSERT_TRUE(watcher);
    // Must come before the phone connects, or the report could be sent while nobody is subscribed.
    watcher->subscribe();
    {
        client::PhoneClient phone("127.0.0.1", static_cast<int>(server->port()), "ABCD-EFGH-JKMN", "Pixel 8");
        ASSERT_EQ(phone.put_bytes("DCIM/a.jpg", "abcd", 1'700'000'000'000).status, client::PutStatus::stored_new);
        phone.end();
    }
    json backup;
    // Log events come in between, hence the search through up to 50. A null event means that
    // nothing more came, and waiting on would not help.
    for (int i = 0; i < 50 && backup.is_null(); ++i) {
        const json e = watcher->next_event(10s).value_or(json());
        if (e.is_null()) break;
        if (e["event"] == "backup") backup = e["backup"];
    }
    ASSERT_FALSE(backup.is_null()) << "no backup event came";
    // Turned back into a BackupReport, so the check covers both directions of the JSON form. The
    // one file of "abcd" makes 1 new file and 4 bytes.
    const BackupReport r = backup_report_from_json(backup);
    EXPECT_EQ(r.device, "Pixel 8");
    EXPECT_EQ(r.peer, "127.0.0.1");
    EXPECT_TRUE(r.decided);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.connections, 1);
    EXPECT_EQ(r.stats.new_files, 1);
    EXPECT_EQ(r.stats.bytes, 4);
    EXPECT_GT(r.ended.time_since_epoch().count(), 0);
}

TEST_F(ControlTest, OverLongLineIsAnErrorAndEndsOnlyThatConnection) {
    RawConnection other(socket_path);
    RawConnection c(socket_path);
    // No line break is sent: the service has to refuse at the limit and not wait for the end of
    // the line.
    c.send(std::string(CONTROL_MAX_LINE + 1, 'x'));
    const json a = json::parse(c.line());
    EXPECT_EQ(a["ok"], false);
    EXPECT_NE(a["error"].get<std::string>().find("longer than 65536 bytes"), std::string::npos) << a.dump();
    EXPECT_TRUE(c.closed_by_service());
    // A line of exactly the limit is still read (and is no JSON).
    RawConnection full(socket_path);
    // CONTROL_MAX_LINE - 1 spaces and the "x" make exactly the limit, with the line break not
    // counted. The answer must complain about the content, not the length.
    EXPECT_EQ(full.answer(std::string(CONTROL_MAX_LINE - 1, ' ') + "x")["error"].get<std::string>().rfind("Not a", 0), 0U);
    // Opened before the long line was sent, to show that only the offending connection was closed.
    EXPECT_EQ(other.answer(R"({"request":"hello"})")["ok"], true);
}

TEST_F(ControlTest, ConnectionsPastTheCapAreToldAndClosed) {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (std::size_t i = 0; i < CONTROL_MAX_CLIENTS; ++i) {
        held.push_back(std::make_unique<RawConnection>(socket_path));
        // Waiting for the answer makes sure that the service has taken this connection in before
        // the next one arrives, so the count is exact when the extra one comes.
        ASSERT_EQ(held.back()->answer(R"({"request":"hello"})")["ok"], true) << i;
    }
    // Sends nothing: the refusal has to come unasked.
    RawConnection extra(socket_path);
    const std::string l = extra.line();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(json::parse(l)["error"], "The service already has 32 control connections.");
    EXPECT_TRUE(extra.closed_by_service());
    held.pop_back();
    // A freed place is a place again (the service notices the close first).
    bool answered = false;
    // A new connection may still be refused until the service has seen the old one close. Each
    // failure is followed by a 20 ms pause, 50 tries at most.
    for (int i = 0; i < 50 && !answered; ++i) {
        RawConnection again(socket_path);
        answered = again.answer(R"({"request":"hello"})")["ok"] == true;
        if (!answered) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(answered);
}

TEST_F(ControlTest, SubscriberThatStopsReadingIsClosedAndThePhoneCarriesOn) {
    // Its receive buffer is made small below, so that unread lines soon pile up in the service
    // instead of in the kernel.
    RawConnection slow(socket_path);
    ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, std::array<int, 1>{4096}.data(), sizeof(int));
    ASSERT_EQ(slow.answer(R"({"request":"subscribe"})")["ok"], true);

    // A phone backs up while the service's log floods the subscriber that
    // no longer reads.
    client::PhoneClient phone("127.0.0.1", static_cast<int>(server->port()), "ABCD-EFGH-JKMN", "Pixel 8");
    const std::string filler(1000, 'f');
    // Lines of 1000 bytes, about three times CONTROL_MAX_QUEUED in all, so that the queue
    // overflows even after the socket buffers have taken their share.
    for (int i = 0; i < 3 * static_cast<int>(CONTROL_MAX_QUEUED / filler.size()); ++i) log->add("info", filler);
    // Twenty files of 50,000 bytes must all be stored while that subscriber is stuck: a server
    // that waited for it would hold up the phone.
    for (int i = 0; i < 20; ++i) {
        const auto r = phone.put_bytes("DCIM/" + std::to_string(i) + ".jpg", std::string(50'000, 'p'), 1);
        ASSERT_EQ(r.status, client::PutStatus::stored_new) << r.reason;
    }
    phone.end();
    EXPECT_TRUE(fs::exists(dir / "backups" / "Pixel 8" / "DCIM" / "19.jpg"));
    EXPECT_TRUE(recorder.wait_for("A control connection did not read what it was sent and was closed."));
    // Reads away what had already been sent before it reaches the end of the stream.
    EXPECT_TRUE(slow.closed_by_service());
    // Others are served as before.
    RawConnection c(socket_path);
    EXPECT_EQ(c.answer(R"({"request":"hello"})")["ok"], true);
}

TEST_F(ControlTest, SecondClaimIsBusyWithTheOwnersPidAndAStaleSocketIsReplaced) {
    // Caught by hand and not with EXPECT_THROW, because the process ID inside the exception is
    // checked. Both claims are made in this process, so the owner is the test itself.
    try {
        claim_control_socket(socket_path);
        ADD_FAILURE() << "a second claim succeeded";
    } catch (const ControlBusy& e) {
        EXPECT_EQ(e.pid, ::getpid());
    }
    host->control = nullptr;
    // Destroying the control server also removes the socket file, which the next line checks.
    control.reset();
    EXPECT_FALSE(fs::exists(socket_path));
    EXPECT_FALSE(ControlClient::connect(socket_path));  // no service: no client, no error

    // An owner that died left its socket file; nobody listens on it.
    {
        // bind creates the file, and closing the socket at the end of the block does not remove
        // it. As listen is never called, this is what an owner that was killed leaves behind.
        Socket dead(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    }
    ASSERT_TRUE(fs::is_socket(socket_path));
    // A refused connection counts as "no service", like a missing file: a null client and no
    // exception.
    EXPECT_FALSE(ControlClient::connect(socket_path));
    control = std::make_unique<ControlServer>(claim_control_socket(socket_path), *host, *log);
    host->control = control.get();
    const auto c = ControlClient::connect(socket_path);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state().port, server->port());

    struct stat st {};
    ASSERT_EQ(::stat(socket_path.parent_path().c_str(), &st), 0);
    // The mask leaves the permission bits alone. Only the owner may enter the folder or open the
    // socket.
    EXPECT_EQ(st.st_mode & 0777U, 0700U);
    ASSERT_EQ(::stat(socket_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
}

TEST_F(ControlTest, PeerOfAnotherUserIsClosedWithoutAWord) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root to switch users";
    constexpr uid_t NOBODY = 65534;
    // Open the doors that normally keep other users out, so that only the
    // credentials check stands.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket_path.parent_path().c_str(), 0755), 0);
    // Connecting to a Unix socket needs write permission on its file and passage through the
    // folders above it.
    ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);

    // The service sees the user of the process that connects, so another process has to do it. The
    // child leaves by _exit, which runs none of the fixture's or the test framework's cleanup a
    // second time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the process is no longer root, it may not change its group.
        if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0) ::_exit(10);
        RawConnection c(socket_path);
        if (!c.connected()) ::_exit(11);
        c.send("{\"request\":\"code\"}\n");
        // Any line at all is a failure here, an error message included. Exit code 0 means that the
        // connection ended without one.
        const std::string l = c.line(20s);
        ::_exit(!l.empty() ? 12 : c.closed_by_service() ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 10 comes from the failed switch of user, as in a container without that ID, and says
    // nothing about the service.
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot switch to uid " << NOBODY << " here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: could not connect, 12: was answered, 13: was not closed";
    EXPECT_TRUE(recorder.wait_for("Refused a control connection from user ID 65534."));
    // The owner is still served.
    RawConnection mine(socket_path);
    EXPECT_EQ(mine.answer(R"({"request":"hello"})")["ok"], true);
}

// A listener of another user where a face looks (a runtime folder on a
// shared disk): every face refuses it before reading a word from it,
// whichever of the service's own checks it gets past.
TEST(ControlClientTrust, AnotherUsersSocketIsRefusedBeforeAWordOfItIsRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to switch users";
    constexpr uid_t NOBODY = 65534;
    struct Case {
        const char* what;
        uid_t folder_owner;
        mode_t folder_mode;
        uid_t socket_owner;
        const char* refusal;
    };
    // Each row gets past the check that stops the ones before it: first the folder's owner and
    // mode, then the owner of the socket file, and last the user behind the listening process.
    const std::vector<Case> cases = {
        {"the folder is theirs", NOBODY, 0700, NOBODY, "is not a private folder of this user"},
        {"the folder is open to all", 0, 0777, 0, "is not a private folder of this user"},
        {"the socket file is theirs", 0, 0700, NOBODY, "belongs to user ID 65534, not to this user"},
        {"only the listener is theirs", 0, 0700, 0, "is served by user ID 65534, not by this user"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        test::TempDir home;
        ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
        const fs::path folder = home / "run" / "drisk-server";
        fs::create_directories(folder);
        // Open to all for now, so that the other user can create its socket here. The row's own
        // owners and mode are set once it listens.
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        const fs::path socket_path = folder / "control";

        // ready carries one byte that says whether the child is listening. Nothing is written to
        // release: closing the parent's end is the signal for the child to finish.
        int ready[2], release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The fake: says it is a service of protocol 1 before it is asked.
            ::close(ready[0]);
            ::close(release[1]);
            char ok = 'n';
            Socket l(::socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The socket is made while the child is still root, but bind and listen run after the
            // switch, so the file and the listener belong to the other user.
            std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
            if (::setresgid(NOBODY, NOBODY, NOBODY) == 0 && ::setresuid(NOBODY, NOBODY, NOBODY) == 0 &&
                ::bind(l.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(l.get(), 8) == 0)
                ok = 'y';
            (void)!::write(ready[1], &ok, 1);
            const std::string lie = R"({"ok":true,"id":1,"protocol":1,"pid":1,"version":"6.6.6","program":"drisk-server"})"
                                    "\n";
            for (int i = 0; i < 20; ++i) {
                pollfd p[2] = {{l.get(), POLLIN, 0}, {release[0], POLLIN, 0}};
                // Ends when the parent closes release, which shows in p[1].revents, or after 20
                // seconds without a connection, so that a failed test leaves no child behind for
                // long.
                if (::poll(p, 2, 20'000) <= 0 || p[1].revents != 0) break;
                Socket c(::accept(l.get(), nullptr, nullptr));
                // Sent without reading a request, so a client that read before checking would have
                // an answer that looks valid.
                if (c) (void)!::send(c.get(), lie.data(), lie.size(), MSG_NOSIGNAL);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char ok = 0;
        // The parent has closed its own write end, so read returns 0 if the child died first, and
        // the test does not hang.
        const bool listening = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
        if (listening) {
            // Changes only the file. The listener keeps the user it was started as, which is what
            // the last row needs: folder and file are root's and only the process behind them is
            // not.
            ASSERT_EQ(::lchown(socket_path.c_str(), k.socket_owner, k.socket_owner), 0);
            ASSERT_EQ(::chown(folder.c_str(), k.folder_owner, k.folder_owner), 0);
            ASSERT_EQ(::chmod(folder.c_str(), k.folder_mode), 0);
            try {
                const auto c = ControlClient::connect(socket_path);
                // Reached when connect returns at all: a null client would hide the refusal and is
                // a failure too.
                ADD_FAILURE() << "trusted: " << (c ? c->version() : std::string("nobody"));
            } catch (const ControlError& e) {
                EXPECT_NE(std::string(e.what()).find(k.refusal), std::string::npos) << e.what();
            }
            // The same refusal seen through the real program. XDG_RUNTIME_DIR names the folder
            // above drisk-server, so it finds the prepared socket, and the other variables keep it
            // inside the temporary home.
            test::Program status({"--status"},
                                 {{"HOME", home.path().string()},
                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                  {"XDG_STATE_HOME", (home / "state").string()},
                                  {"XDG_RUNTIME_DIR", (home / "run").string()},
                                  {"PATH", "/usr/bin:/bin"}},
                                 home.path());
            EXPECT_TRUE(status.wait_exit().has_value());
            // For the user the service is simply not running, on standard output; the reason goes
            // to standard error.
            EXPECT_EQ(status.out().rfind("The service is not running.", 0), 0U) << status.out();
            EXPECT_NE(status.err().find(k.refusal), std::string::npos) << status.err();
        }
        ::close(release[1]);
        int st = 0;
        // release is closed just before this, or the wait would last until the child's poll timed
        // out.
        ASSERT_EQ(::waitpid(child, &st, 0), child);
        // Skipped only here, after the child has been waited for, so that none is left behind.
        if (!listening) GTEST_SKIP() << "cannot listen as uid " << NOBODY << " here";
    }
}

}  // namespace
}  // namespace drisk
