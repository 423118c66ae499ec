// One table of what the faces do to a running server (start, records, a new
// code, a change of port and name, a port that cannot be had, stop), run against every front
// end that runs the server: the console (the real program, --headless) and
// the window running its own server. Both drive the same ServiceHost and are
// asked through the same control socket; only the window's own wording and
// controls are tested elsewhere.
#include "child_process.h"
#include "control/control_client.h"
#include "client/phone_client.h"
#include "window_fixture.h"

#include <QLineEdit>
#include <QPushButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace drisk::test {
namespace {
using namespace std::chrono_literals;

enum class Face { console, window };

std::string face_name(const ::testing::TestParamInfo<Face>& info) {
    return info.param == Face::console ? "Console" : "Window";
}

class HostTable : public WindowTest, public ::testing::WithParamInterface<Face> {
protected:
    // Runs `ask` on a thread of its own while this thread keeps the window's
    // event loop turning (the window answers faces on its own thread).
    void ask(const std::function<void()>& ask) {
        std::atomic<bool> done{false};
        std::thread asker([&] {
            ask();
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 30000));
        asker.join();
    }
    // Waits (bounded) for a log line holding `needle` on a subscribed face.
    bool log_says(ControlClient& events, const std::string& needle) {
        bool found = false;
        ask([&] {
            for (int i = 0; i < 300 && !found; ++i) {
                const auto event = events.next_event(100ms);
                found = event && event->value("event", "") == "log" &&
                        event->value("text", "").find(needle) != std::string::npos;
            }
        });
        return found;
    }
};

TEST_P(HostTable, FacesActOnTheRunningServerTheSameWay) {
    Settings cfg = settings();
    const int port = cfg["port"].get<int>();
    std::unique_ptr<ChildProcess> console;
    std::optional<OpenWindow> w;
    if (GetParam() == Face::console) {
        save_config(cfg);
        console = std::make_unique<ChildProcess>(std::vector<std::string>{DRISK_SERVER_PATH, "--headless"},
                                                 environment_with({}), dir.path());
        ASSERT_TRUE(console->wait_for_output("Press Ctrl+C to stop.", 20s)) << console->err();
    } else {
        w.emplace(open(cfg));
        (*w)->toggle_btn->click();
        ASSERT_TRUE((*w)->server);
        // Recorded at once, not after the quiet period of a phone that may
        // connect again; the console's record waits for it.
        (*w)->server->tracker()->set_quiet_period(0ms);
    }
    std::unique_ptr<ControlClient> face, events;
    ask([&] {
        face = ControlClient::connect();
        events = ControlClient::connect();
        if (events) events->subscribe();
    });
    ASSERT_TRUE(face && events);

    // Start: running with the saved settings; a phone backs up.
    ServiceState st;
    std::string code;
    ask([&] {
        st = face->state();
        code = face->code();
    });
    EXPECT_TRUE(st.running);
    EXPECT_EQ(st.port, port);
    EXPECT_EQ(code, cfg["code"].get<std::string>());
    // Records: a phone's backup is there for every face to read.
    std::vector<PhoneRecord> phones;
    ask([&] {
        client::PhoneClient phone("127.0.0.1", port, code, "Pixel");
        phone.end();
        for (int i = 0; i < 200 && phones.empty(); ++i) {
            phones = face->phones();
            if (phones.empty()) std::this_thread::sleep_for(50ms);
        }
    });
    ASSERT_EQ(phones.size(), 1U);
    EXPECT_EQ(phones[0].device, "Pixel");

    // A new code: in force and saved.
    ask([&] { code = face->new_code(); });
    EXPECT_NE(code, cfg["code"].get<std::string>());
    EXPECT_EQ(config_file()["code"], code);

    // Another port and name: the server restarts with them, says why, and
    // saves them.
    const int other = free_port();
    ask([&] { st = face->change_settings({.port = other, .name = "Desk"}); });
    EXPECT_EQ(st.port, other);
    EXPECT_EQ(st.name, "Desk");
    EXPECT_TRUE(st.running);
    EXPECT_EQ(config_file()["port"], other);
    EXPECT_EQ(config_file()["name"], "Desk");
    EXPECT_TRUE(log_says(*events, "Restarting the server with port " + std::to_string(other) + " (was " +
                                      std::to_string(port) + ") and the name Desk (was "));
    ask([&] {
        client::PhoneClient phone("127.0.0.1", other, code, "Pixel");
        phone.end();
    });
    if (w) {
        EXPECT_EQ((*w)->port_entry->text(), QString::number(other));
    }

    // A port that another program holds: refused with the reason, the server
    // goes on where it was, nothing saved.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    ASSERT_EQ(::listen(taken, 1), 0);  // an ephemeral port, held
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string before = read_file(config_path());
    std::string refusal;
    ask([&] {
        try {
            face->change_settings({.port = ntohs(addr.sin_port)});
        } catch (const ControlError& e) {
            refusal = e.what();
        }
    });
    ::close(taken);
    EXPECT_NE(refusal.find("in use"), std::string::npos) << refusal;
    ask([&] { st = face->state(); });
    EXPECT_EQ(st.port, other);
    EXPECT_TRUE(st.running);
    EXPECT_EQ(read_file(config_path()), before);
    if (w) {
        EXPECT_EQ((*w)->port_entry->text(), QString::number(other));
    }

    // Stop: the front end ends, and its server with it.
    ask([&] { face->stop(); });
    if (console) {
        EXPECT_EQ(console->wait(20s), 0) << console->err();
    } else {
        EXPECT_TRUE(QTest::qWaitFor([&] { return (*w)->root.isNull(); }, 20000));
    }
    EXPECT_TRUE(port_is_free(other));
}

INSTANTIATE_TEST_SUITE_P(Faces, HostTable, ::testing::Values(Face::console, Face::window), face_name);

}  // namespace
}  // namespace drisk::test
