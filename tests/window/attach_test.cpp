// The window and the control socket: a real window offscreen attached to a
// service that the test runs in this process (the console's own ServiceHost
// and ControlServer on a real socket, a real backup server on loopback), and
// a window that runs the server itself, found by a second start of the real
// program.
#include "child_process.h"
#include "control/control_client.h"
#include "control/control_server.h"
#include "in_process_service.h"
#include "client/phone_client.h"
#include "control/service_host.h"
#include "window_fixture.h"
#include "window_test_env.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace drisk::test {
namespace {
using namespace std::chrono_literals;

using Service = InProcessService;

class AttachTest : public WindowTest {
protected:
    // The service's settings: its own folder, port and code, none of which
    // the window was built with.
    Settings service_settings() {
        Settings cfg = default_config();
        cfg["backup_dir"] = (dir / "service-backups").string();
        cfg["port"] = free_port();
        cfg["name"] = "service-box";
        return cfg;
    }
};


TEST_F(AttachTest, AttachedWindowShowsTheServicesCodeLogAndBackupInProgress) {
    const Settings svc = service_settings();
    Service service(svc);
    const ServiceState st = service.host().state();
    auto w = open(settings());

    EXPECT_EQ(w->code_entry->text().toStdString(), st.code);
    EXPECT_EQ(w->port_entry->text().toLongLong(), st.port);
    EXPECT_EQ(w->name_entry->text(), "service-box");
    EXPECT_EQ(w->dir_entry->text().toStdString(), st.backup_dir);
    EXPECT_EQ(w->status_lbl->text(), QStringLiteral("\u25CF Running on port %1").arg(st.port));
    EXPECT_EQ(w->toggle_btn->text(), "Stop server");
    EXPECT_FALSE(w->server) << "the window runs no server of its own";
    // The service's own line from before the window opened, then the window's.
    EXPECT_TRUE(wait_for_log(*w, QStringLiteral("Listening on port %1").arg(st.port))) << log_text(*w).toStdString();
    EXPECT_TRUE(wait_for_log(*w, "This window shows the background service")) << log_text(*w).toStdString();
    EXPECT_LT(log_text(*w).indexOf("Listening on port"), log_text(*w).indexOf("This window shows"));

    // A phone stores one file and is in the middle of the next.
    client::PhoneClient phone("127.0.0.1", static_cast<int>(st.port), st.code, "Pixel 8");
    ASSERT_EQ(phone.put_bytes("DCIM/first.jpg", "abc", 1'700'000'000'000).status, client::PutStatus::stored_new);
    ASSERT_FALSE(phone.announce("DCIM/second.jpg", 10, 1'700'000'000'000).has_value());
    phone.send_chunk("12345");
    EXPECT_TRUE(wait_for_log(*w, "DCIM/first.jpg")) << log_text(*w).toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return w->now_lbl->text() == "Backing up now: Pixel 8 from 127.0.0.1: 1 file, 3 B so far."; }, 10000))
        << w->now_lbl->text().toStdString();
}

TEST_F(AttachTest, NewCodeSettingsAndStopActOnTheService) {
    Service service(service_settings());
    const ServiceState before = service.host().state();
    auto w = open(settings());
    ASSERT_EQ(w->code_entry->text().toStdString(), before.code);

    window::Dialogs::set_next_yes_no(true);
    w->new_code_btn->click();
    const std::string code = service.host().state().code;
    EXPECT_NE(code, before.code);
    EXPECT_EQ(w->code_entry->text().toStdString(), code);
    EXPECT_EQ(config_file()["code"], code) << "saved by the service";

    // Name, port and folder are locked while the service's server runs, as
    // they are while the window runs its own; a change that another face
    // makes shows here, with the service's reason for its restart.
    EXPECT_FALSE(w->name_entry->isEnabled());
    EXPECT_FALSE(w->port_entry->isEnabled());
    EXPECT_FALSE(w->choose_btn->isEnabled());
    const int port = free_port();
    std::string error;
    service.host().change_settings({.port = port}, [&error](const std::string& e) { error = e; });
    ASSERT_EQ(error, "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->port_entry->text() == QString::number(port); }, 10000));
    EXPECT_TRUE(w->status_lbl->text().endsWith(QString::number(port))) << w->status_lbl->text().toStdString();
    EXPECT_TRUE(wait_for_log(*w, QStringLiteral("Restarting the server with port %1 (was ").arg(port)));
    EXPECT_EQ(config_file()["port"], port);

    // Stop asks the service to end; the window stays, stopped.
    w->toggle_btn->click();
    EXPECT_TRUE(service.stop_asked());
    EXPECT_EQ(w->toggle_btn->text(), "Start server");
    EXPECT_FALSE(w->server);
}

TEST_F(AttachTest, ServiceThatVanishesLeavesAUsableWindowThatShowsItAgainOrRunsTheServer) {
    const Settings svc = service_settings();
    auto service = std::make_unique<Service>(svc);
    const ServiceState st = service->host().state();
    auto w = open(settings());
    ASSERT_EQ(w->toggle_btn->text(), "Stop server");

    service.reset();
    EXPECT_TRUE(wait_for_log(*w, "The background service has ended")) << log_text(*w).toStdString();
    EXPECT_EQ(w->status_lbl->text(), QStringLiteral("\u25CF Stopped"));
    EXPECT_EQ(w->toggle_btn->text(), "Start server");
    // It goes on with what the service had in force.
    EXPECT_EQ(w->code_entry->text().toStdString(), st.code);
    EXPECT_EQ(w->port_entry->text().toLongLong(), st.port);

    // Restarted (as a user unit restarts a failed service): shown again.
    service = std::make_unique<Service>(svc);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->toggle_btn->text() == "Stop server"; }, 10000));
    EXPECT_EQ(w->status_lbl->text(), QStringLiteral("\u25CF Running on port %1").arg(st.port));

    // Gone again, and the user starts the server here: on the service's old
    // port, and the socket is the window's, where a face finds it.
    service.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->toggle_btn->text() == "Start server"; }, 10000));
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    EXPECT_EQ(w->server->port(), st.port);
    const auto face = ControlClient::connect();
    ASSERT_TRUE(face);
    EXPECT_EQ(face->state().port, st.port);
    EXPECT_EQ(face->code(), st.code);
}

TEST_F(AttachTest, WindowRunningTheServerIsTheUsersServiceForTheOtherFaces) {
    auto w = open(settings());
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    const auto face = ControlClient::connect();
    ASSERT_TRUE(face);
    EXPECT_TRUE(face->state().running);
    EXPECT_EQ(face->state().port, w->server->port());

    // The program's own faces, answered from the socket's thread.
    const std::string pid = std::to_string(::getpid());
    {
        ChildProcess status({DRISK_SERVER_PATH, "--status"}, environment_with({}), dir.path());
        EXPECT_EQ(status.wait(30s), 0) << status.err();
        EXPECT_EQ(status.out().rfind("The service runs as PID " + pid + " on port " +
                                         std::to_string(w->server->port()),
                                     0),
                  0U)
            << status.out();
    }
    {
        ChildProcess headless({DRISK_SERVER_PATH, "--headless"}, environment_with({}), dir.path());
        EXPECT_EQ(headless.wait(30s), 1) << headless.out();
        EXPECT_NE(headless.err().find("already running as PID " + pid), std::string::npos) << headless.err();
        EXPECT_EQ(headless.out().find("Access code"), std::string::npos) << headless.out();
    }

    // Answered on the window's thread: the test's own thread must keep the
    // window's event loop turning while a face waits, so the face asks from
    // another thread.
    std::string code, error;
    std::atomic<bool> answered{false};
    std::thread asker([&] {
        try {
            code = face->new_code();
        } catch (const ControlError& e) {
            error = e.what();
        }
        answered = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answered.load(); }, 20000));
    asker.join();
    ASSERT_EQ(error, "");
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(w->code_entry->text().toStdString(), code);
    EXPECT_EQ(w->server->code(), code);
    EXPECT_EQ(config_file()["code"], code);
}

TEST_F(AttachTest, SecondStartBringsTheFirstWindowToTheFrontAndEnds) {
    // The first window runs the server itself, or shows a service that runs.
    for (const bool with_service : {false, true}) {
        SCOPED_TRACE(with_service ? "attached to a service" : "running the server");
        std::unique_ptr<Service> service;
        if (with_service) service = std::make_unique<Service>(service_settings());
        auto w = open(settings());
        ASSERT_EQ(w->server == nullptr && w->toggle_btn->text() == "Stop server", with_service);
        w->root->hide();  // as when closed into the tray
        const std::vector<std::string> argv = {DRISK_SERVER_PATH};
        ChildProcess second(argv,
                            environment_with({{"DISPLAY", ":0"},
                                              {"QT_QPA_PLATFORM", "offscreen"},
                                              {"XDG_RUNTIME_DIR", window_test_env->runtime.string()}}),
                            dir.path());
        std::optional<int> status;
        for (int i = 0; i < 600 && !status; ++i) {
            status = second.wait(0ms);
            if (!status) QTest::qWait(50);
        }
        ASSERT_TRUE(status) << second.out() << second.err();
        EXPECT_EQ(*status, 0) << second.out() << second.err();
        EXPECT_NE(second.out().find("already open"), std::string::npos) << second.out();
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->root->isVisible(); }, 10000));
        w->close();
    }
}

}  // namespace
}  // namespace drisk::test
