// Desktop notifications of backups, through a real session bus: the test
// starts its own dbus-daemon at the address that the tests' environment
// names (see window_test_main.cpp), registers a listener as the desktop's
// notification service, and lets real phone connections end.
#include "child_process.h"
#include "in_process_service.h"
#include "client/phone_client.h"
#include "core/records/phone_records.h"
#include "core/verify/verify_run.h"
#include "window_fixture.h"
#include "window_test_env.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>

namespace drisk::test {
namespace {

namespace fs = std::filesystem;

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString OBJECT_PATH = QStringLiteral("/org/freedesktop/Notifications");

std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// A session bus of the test's own, at the address in the environment. Its
// configuration names no service folders, so nothing is started on demand:
// a desktop's real notification daemon never answers in its place.
class SessionBus {
public:
    SessionBus(const fs::path& daemon, const fs::path& work) {
        const fs::path socket = window_test_env->session_bus;
        fs::remove(socket);
        fs::create_directories(work);
        write_file(work / "bus.conf",
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:path=" + socket.string() + "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{daemon.string(), "--config-file=" + (work / "bus.conf").string(), "--nofork",
                                     "--nopidfile", "--print-address"},
            environment_with({}), work);
        // The address is printed once the daemon listens.
        ready_ = daemon_->wait_for_output("unix:", std::chrono::seconds(10));
    }
    ~SessionBus() {
        // Only the daemon that this test started, by its PID; ChildProcess
        // kills it for good if it is still there after the wait.
        daemon_->signal(SIGTERM);
        daemon_->wait(std::chrono::seconds(5));
        daemon_.reset();
        fs::remove(window_test_env->session_bus);  // the next test finds no bus there
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool ready() const { return ready_; }
    std::string output() const { return daemon_->out() + daemon_->err(); }
    QString address() const {
        return QStringLiteral("unix:path=") + QString::fromStdString(window_test_env->session_bus.string());
    }

private:
    std::unique_ptr<ChildProcess> daemon_;
    bool ready_ = false;
};

struct NotifyCall {
    QString interface, member, signature;
    QString app_name, icon, summary, body;
    uint replaces_id = 0;
    QStringList actions;
    QVariantMap hints;
    int expire_timeout = 0;
};

// Plays the desktop's notification service: records each call and answers
// it with an id, as a real one does.
class NotificationListener : public QDBusVirtualObject {
public:
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        NotifyCall call;
        call.interface = message.interface();
        call.member = message.member();
        call.signature = message.signature();
        const QVariantList a = message.arguments();
        if (a.size() == 8) {
            call.app_name = a[0].toString();
            call.replaces_id = a[1].toUInt();
            call.icon = a[2].toString();
            call.summary = a[3].toString();
            call.body = a[4].toString();
            call.actions = a[5].toStringList();
            call.hints = qdbus_cast<QVariantMap>(a[6]);
            call.expire_timeout = a[7].toInt();
        }
        std::size_t count = 0;
        {
            std::lock_guard lk(mu_);
            calls_.push_back(call);
            count = calls_.size();
        }
        connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(count))));
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

    std::vector<NotifyCall> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }

private:
    mutable std::mutex mu_;
    std::vector<NotifyCall> calls_;
};

void one_session(const window::ServerWindowProbe& w, const std::string& code, int files) {
    client::PhoneClient phone("127.0.0.1", static_cast<int>(w.server->port()), code, "Pixel 8");
    for (int i = 0; i < files; ++i) {
        const std::string path = "Docs/" + std::to_string(files) + "-" + std::to_string(i) + ".txt";
        ASSERT_EQ(phone.put_bytes(path, path, 1'700'000'000'000).status, client::PutStatus::stored_new);
    }
    phone.end();
}

class Notifications : public WindowTest {
protected:
    std::unique_ptr<SessionBus> bus;
    NotificationListener listener;
    bool listening = false;

    void TearDown() override {
        if (listening) {
            QDBusConnection c(QStringLiteral("notification-listener"));
            c.unregisterObject(OBJECT_PATH);
            c.unregisterService(SERVICE);
            QDBusConnection::disconnectFromBus(QStringLiteral("notification-listener"));
        }
        bus.reset();
        WindowTest::TearDown();
    }

    // False (and the test skipped) without dbus-daemon.
    bool start_bus() {
        const auto daemon = find_program("dbus-daemon");
        if (!daemon) return false;
        bus = std::make_unique<SessionBus>(*daemon, dir / "bus");
        EXPECT_TRUE(bus->ready()) << bus->output();
        return bus->ready();
    }

    void listen() {
        QDBusConnection c = QDBusConnection::connectToBus(bus->address(), QStringLiteral("notification-listener"));
        ASSERT_TRUE(c.isConnected()) << c.lastError().message().toStdString();
        ASSERT_TRUE(c.registerVirtualObject(OBJECT_PATH, &listener));
        ASSERT_TRUE(c.registerService(SERVICE));
        listening = true;
    }

    bool wait_for_calls(std::size_t n) {
        return QTest::qWaitFor([&] { return listener.calls().size() >= n; }, 10000);
    }

    // Each session below is a backup of its own: its end is decided as soon
    // as it ends.
    static void sessions_are_backups(const window::ServerWindowProbe& w) {
        w.server->tracker()->set_quiet_period(std::chrono::milliseconds(0));
    }

    // A session with nobody to tell ends as it always does.
    static void session_ends_unannounced(const window::ServerWindowProbe& w, const std::string& code) {
        one_session(w, code, 1);
        ASSERT_TRUE(wait_for_log(w, "Pixel 8: done. 1 new"));
        let_poll_run();
        EXPECT_TRUE(w.server->running());
    }

    // A service now listens: the next session of `files` new files is
    // announced, once.
    void next_session_is_announced(const window::ServerWindowProbe& w, const std::string& code, int files) {
        ASSERT_NO_FATAL_FAILURE(listen());
        one_session(w, code, files);
        ASSERT_TRUE(wait_for_calls(1));
        ASSERT_TRUE(wait_for_log(w, QStringLiteral("Pixel 8: done. %1 new").arg(files)));
        let_poll_run();
        const auto calls = listener.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].summary, QString::fromUtf8("Pixel 8: backup done \u2014 %1 new, 0 changed").arg(files));
    }
};

#define SKIP_WITHOUT_DBUS_DAEMON()                                                                                    \
    do {                                                                                                              \
        if (!find_program("dbus-daemon"))                                                                             \
            GTEST_SKIP() << "dbus-daemon is not installed (Debian: dbus-daemon; scripts/install-deps installs it)"; \
    } while (false)

// One phone session, as a test step: what it sends and how it ends.
struct SessionCase {
    const char* name;
    const char* stored_before;  // content of Docs/a.txt already on the server, or null
    std::vector<std::pair<const char*, const char*>> uploads;
    bool ends_properly;
    const char* summary;
    const char* body;
    const char* category;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class SessionNotification : public Notifications, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionNotification, OneNotificationPerEndedSessionAndNoneForARefusedOne) {
    SKIP_WITHOUT_DBUS_DAEMON();
    ASSERT_TRUE(start_bus());
    listen();
    const SessionCase& c = GetParam();
    Settings cfg = settings();
    if (c.stored_before != nullptr)
        write_file(fs::path(cfg["backup_dir"].get<std::string>()) / "Pixel 8" / "Docs" / "a.txt", c.stored_before);
    auto w = open(cfg);
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    const int port = static_cast<int>(w->server->port());

    EXPECT_THROW(client::PhoneClient("127.0.0.1", port, "WRNG-CODE-XXXX", "Intruder", std::chrono::seconds(10)),
                 client::ClientError);
    {
        client::PhoneClient phone("127.0.0.1", port, cfg["code"].get<std::string>(), "Pixel 8");
        for (const auto& [path, content] : c.uploads) {
            const auto put = phone.put_bytes(path, content, 1'700'000'000'000);
            ASSERT_NE(put.status, client::PutStatus::error) << put.reason;
        }
        if (c.ends_properly) phone.end();
    }

    ASSERT_TRUE(wait_for_calls(1));
    // The session's own log line comes after its notification was handed
    // over; once it shows, a second notification would have come too.
    ASSERT_TRUE(wait_for_log(*w, c.ends_properly ? "Pixel 8: done." : "Pixel 8: connection ended early"));
    let_poll_run();
    const auto calls = listener.calls();
    ASSERT_EQ(calls.size(), 1u) << "one for the backup, none for the refused connection";
    const NotifyCall& n = calls[0];
    EXPECT_EQ(n.interface, SERVICE);
    EXPECT_EQ(n.member, "Notify");
    EXPECT_EQ(n.signature, "susssasa{sv}i");
    EXPECT_EQ(n.app_name, "Drisk Server");
    EXPECT_EQ(n.replaces_id, 0u);
    EXPECT_EQ(n.icon, "drisk-server");
    EXPECT_EQ(n.summary, QString::fromUtf8(c.summary));
    EXPECT_EQ(n.body, QString::fromUtf8(c.body));
    EXPECT_TRUE(n.actions.isEmpty());
    EXPECT_EQ(n.hints.value("category").toString(), c.category);
    EXPECT_EQ(n.hints.value("desktop-entry").toString(), "drisk-server");
    EXPECT_EQ(n.expire_timeout, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionNotification,
    ::testing::Values(
        SessionCase{"done",
                    nullptr,
                    {{"Docs/a.txt", "abcd"}, {"Docs/b.txt", "efgh"}},
                    true,
                    "Pixel 8: backup done \u2014 2 new, 0 changed",
                    "0 identical, 0 failed, 8 B received (0 files checked).",
                    "transfer.complete"},
        SessionCase{"done_with_a_changed_file",
                    "old",
                    {{"Docs/a.txt", "new content"}, {"Docs/c.txt", "c"}},
                    true,
                    "Pixel 8: backup done \u2014 1 new, 1 changed",
                    "0 identical, 0 failed, 12 B received (0 files checked).",
                    "transfer.complete"},
        SessionCase{"ended_early",
                    "old",
                    {{"Docs/a.txt", "new content"}, {"Docs/b.txt", "b"}},
                    false,
                    "Pixel 8: backup ended early \u2014 2 files saved",
                    "The next backup continues from there.",
                    "transfer.error"},
        SessionCase{"ended_early_after_one_file",
                    nullptr,
                    {{"Docs/b.txt", "b"}},
                    false,
                    "Pixel 8: backup ended early \u2014 1 file saved",
                    "The next backup continues from there.",
                    "transfer.error"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A backup over eight connections, four at once and four more while it
// waits for more: the second notification replaces the first, the end
// (decided by the stop) makes one line, one record and the now line.
TEST_F(Notifications, ABackupOfEightConnectionsIsOneNotificationOneRecordAndOneLine) {
    SKIP_WITHOUT_DBUS_DAEMON();
    ASSERT_TRUE(start_bus());
    listen();
    Settings cfg = settings();
    auto w = open(cfg);
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    w->server->tracker()->set_quiet_period(std::chrono::hours(1));  // only the stop decides the end
    const int port = static_cast<int>(w->server->port());
    const std::string code = cfg["code"].get<std::string>();

    for (std::size_t round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<client::PhoneClient>> phones;
        for (int i = 0; i < 4; ++i) {
            phones.push_back(std::make_unique<client::PhoneClient>("127.0.0.1", port, code, "Pixel 8"));
            const std::string path = "Docs/" + std::to_string(round) + "-" + std::to_string(i) + ".txt";
            ASSERT_EQ(phones.back()->put_bytes(path, "abc", 1'700'000'000'000).status, client::PutStatus::stored_new);
        }
        for (auto& phone : phones) phone->end();
        ASSERT_TRUE(wait_for_calls(round + 1));
    }
    w->toggle_btn->click();  // nothing can join any more
    ASSERT_TRUE(wait_for_log(*w, "Pixel 8: backup done in "));
    let_poll_run();

    const auto calls = listener.calls();
    ASSERT_EQ(calls.size(), 2u) << "the decided end changed nothing, so nothing more is shown";
    EXPECT_EQ(calls[0].replaces_id, 0u);
    EXPECT_EQ(calls[0].summary, QString::fromUtf8("Pixel 8: backup done \u2014 4 new, 0 changed"));
    EXPECT_EQ(calls[1].replaces_id, 1u) << "the listener's id for the first";
    EXPECT_EQ(calls[1].summary, QString::fromUtf8("Pixel 8: backup done \u2014 8 new, 0 changed"));
    EXPECT_EQ(calls[1].body, QString::fromUtf8("0 identical, 0 failed, 24 B received (0 files checked)."));

    const QString log = log_text(*w);
    EXPECT_EQ(log.count(QStringLiteral("Pixel 8: done. 1 new")), 8);
    EXPECT_EQ(log.count(QStringLiteral("Pixel 8: backup done in ")), 1);
    const QString now = w->now_lbl->text();
    EXPECT_TRUE(now.startsWith(QStringLiteral("Pixel 8: backup done in "))) << now.toStdString();
    EXPECT_TRUE(now.endsWith(
        QStringLiteral(". 8 new, 0 changed, 0 identical, 0 failed, 24 B received (0 files checked, 8 connections).")))
        << now.toStdString();

    const auto records = read_records(cfg["backup_dir"].get<std::string>());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].device, "Pixel 8");
    EXPECT_TRUE(records[0].completed);
    EXPECT_EQ(records[0].stats.new_files, 8);
    EXPECT_EQ(records[0].stats.bytes, 24);
}

// Where the desktop runs no notification service, a session ends as it
// always does; once one appears, the next session is announced.
// A window showing a background service notifies of that service's backups,
// as it does of its own server's.
TEST_F(Notifications, AnAttachedWindowNotifiesOfTheServicesBackups) {
    SKIP_WITHOUT_DBUS_DAEMON();
    ASSERT_TRUE(start_bus());
    Settings svc = default_config();
    svc["backup_dir"] = (dir / "service-backups").string();
    svc["port"] = free_port();
    InProcessService service(svc);
    service.host().server()->tracker()->set_quiet_period(std::chrono::milliseconds(0));
    const ServiceState st = service.host().state();
    auto w = open(settings());
    ASSERT_FALSE(w->server) << "the window shows the service";
    ASSERT_TRUE(wait_for_log(*w, "This window shows the background service")) << log_text(*w).toStdString();
    listen();
    {
        client::PhoneClient phone("127.0.0.1", static_cast<int>(st.port), st.code, "Pixel 8");
        ASSERT_EQ(phone.put_bytes("DCIM/a.jpg", "abc", 1'700'000'000'000).status, client::PutStatus::stored_new);
        phone.end();
    }
    ASSERT_TRUE(wait_for_calls(1));
    let_poll_run();
    const auto calls = listener.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, QString::fromUtf8("Pixel 8: backup done \u2014 1 new, 0 changed"));
}

// Closing the window into the tray says so once, under the same application
// name as the backups, which the tray item shows as its title too.
TEST_F(Notifications, TheTrayNoteComesUnderTheProgramsOneName) {
    SKIP_WITHOUT_DBUS_DAEMON();
    ASSERT_TRUE(start_bus());
    listen();
    window::pretend_tray_available(true);
    auto w = open(settings());
    EXPECT_EQ(QCoreApplication::applicationName(), "Drisk Server") << "the tray item's title";
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Drisk Server");
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    w->root->close();
    ASSERT_TRUE(wait_for_calls(1));
    const auto calls = listener.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app_name, "Drisk Server");
    EXPECT_EQ(calls[0].summary, "Drisk Server");
    EXPECT_EQ(calls[0].body, QString::fromUtf8(window::KEEPS_RUNNING_NOTE));
    EXPECT_FALSE(calls[0].hints.contains("category"));
    w->tray_quit_act->trigger();
}

TEST_F(Notifications, WithoutANotificationServiceNothingBreaks) {
    SKIP_WITHOUT_DBUS_DAEMON();
    ASSERT_TRUE(start_bus());
    auto w = open(settings());
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    sessions_are_backups(*w);
    const std::string code = w->code_entry->text().toStdString();

    ASSERT_NO_FATAL_FAILURE(session_ends_unannounced(*w, code));
    next_session_is_announced(*w, code, 2);
}

// Without any session bus (the tests' address names a socket that nobody
// listens on), sessions end as always; a bus that starts later is found.
TEST_F(Notifications, WithoutASessionBusNothingBreaksAndABusThatStartsLaterIsFound) {
    ASSERT_FALSE(fs::exists(window_test_env->session_bus)) << "a bus is left over from an earlier test";
    auto w = open(settings());
    w->toggle_btn->click();
    ASSERT_TRUE(w->server);
    sessions_are_backups(*w);
    const std::string code = w->code_entry->text().toStdString();

    ASSERT_NO_FATAL_FAILURE(session_ends_unannounced(*w, code));
    w->log("info", "still polling");
    EXPECT_TRUE(wait_for_log(*w, "still polling"));

    SKIP_WITHOUT_DBUS_DAEMON();
    ASSERT_TRUE(start_bus());
    next_session_is_announced(*w, code, 3);
}

}  // namespace
}  // namespace drisk::test

namespace drisk::test {
namespace {

// A phone that stopped backing up is notified once a day, each day's
// notification replacing the last, and once more when it is back.
TEST_F(Notifications, AnOverduePhoneIsNotifiedOnceADayReplacingTheLast) {
    SKIP_WITHOUT_DBUS_DAEMON();
    ASSERT_TRUE(start_bus());
    listen();
    Settings cfg = settings();
    cfg["disk_warning_free_percent"] = 0;  // whatever the test machine's disk holds
    const fs::path folder = cfg["backup_dir"].get<std::string>();
    fs::create_directories(folder);
    std::int64_t now = std::time(nullptr);
    const auto backup = [&](const std::string& device, std::int64_t ended) {
        BackupReport r;
        r.decided = r.completed = true;
        r.device = device;
        r.started = r.ended = std::chrono::system_clock::from_time_t(ended);
        record_backup(folder, r);
    };
    backup("<b>Tablet", now - 8 * 86400);
    auto w = open(cfg);
    w->clock = [&] { return now; };
    w->check_health();
    ASSERT_TRUE(wait_for_calls(1));
    w->check_health();
    now += 20 * 3600;
    w->check_health();  // the same day: nothing new
    now += 4 * 3600;
    w->check_health();
    ASSERT_TRUE(wait_for_calls(2));
    backup("<b>Tablet", now);
    w->check_health();
    ASSERT_TRUE(wait_for_calls(3));
    let_poll_run();

    const auto calls = listener.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].summary, "<b>Tablet: backup overdue");
    EXPECT_TRUE(calls[0].body.startsWith("No complete backup since ")) << calls[0].body.toStdString();
    EXPECT_TRUE(calls[0].body.endsWith("(8 days ago); its limit is 7 days. Open the Drisk app on the phone and check "
                                       "its Wi-Fi and access code."))
        << calls[0].body.toStdString();
    EXPECT_EQ(calls[0].hints.value("category").toString(), "transfer.error");
    EXPECT_EQ(calls[0].replaces_id, 0u);
    EXPECT_TRUE(calls[1].body.contains("(9 days ago)"));
    EXPECT_EQ(calls[1].replaces_id, 1u) << "replaces yesterday's";
    EXPECT_EQ(calls[2].summary, "<b>Tablet: backed up again");
    EXPECT_EQ(calls[2].replaces_id, 2u);
}

// Stored files found damaged: the Phones… dialog lists them, the tray shows
// the finding as a problem, and the desktop hears of them once, not per file.
TEST_F(Notifications, DamageFoundIsListedShownInTheTrayAndNotifiedOnce) {
    SKIP_WITHOUT_DBUS_DAEMON();
    ASSERT_TRUE(start_bus());
    listen();
    Settings cfg = settings();
    const fs::path folder = cfg["backup_dir"].get<std::string>();
    const std::vector<fs::path> photos = {folder / "Pixel 8" / "DCIM" / "a.jpg", folder / "Pixel 8" / "DCIM" / "b.jpg"};
    for (const fs::path& p : photos) write_file(p, "what the phone sent");
    const LogSink quiet = [](const std::string&, const std::string&) {};
    ASSERT_EQ(verify_stored(nullptr, folder, "", quiet, {}).indexed, 2u);
    // A byte of each flipped with the times kept, as a failing disk does.
    for (const fs::path& p : photos) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        write_file(p, "what the phone sEnt");
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    std::vector<std::string> findings;
    const LogSink keep = [&](const std::string& kind, const std::string& text) {
        if (kind == LOG_DAMAGE) findings.push_back(text);
    };
    ASSERT_EQ(verify_stored(nullptr, folder, "", keep, {}).damaged, 2u);
    ASSERT_EQ(findings.size(), 2u);

    window::pretend_tray_available(true);
    auto w = open(cfg);
    ASSERT_NE(w->tray, nullptr);
    // A red line worded like a finding is no finding: only the kind counts.
    w->log("bad", findings.front());
    // The service's findings reach the window as log lines, both in one cycle.
    for (const std::string& line : findings) w->log(LOG_DAMAGE, line);
    ASSERT_TRUE(wait_for_calls(1));
    let_poll_run();
    const auto calls = listener.calls();
    ASSERT_EQ(calls.size(), 1u) << "one notification for both";
    EXPECT_EQ(calls[0].summary, "2 stored files are damaged or missing");
    EXPECT_EQ(calls[0].hints.value("category").toString(), "transfer.error");
    EXPECT_TRUE(w->tray->toolTip().endsWith(QString::fromStdString(findings.back()))) << w->tray->toolTip().toStdString();

    w->phones_btn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->phones_note_lbl->text().contains("damaged or missing:"); }, 10000))
        << w->phones_note_lbl->text().toStdString();
    const QString note = w->phones_note_lbl->text();
    EXPECT_TRUE(note.contains("Stored files: 2 files (38 B) indexed; 2 damaged or missing:")) << note.toStdString();
    EXPECT_TRUE(note.contains("Pixel 8: DCIM/a.jpg damaged (stored ")) << note.toStdString();
    EXPECT_TRUE(note.contains("Pixel 8: DCIM/b.jpg damaged (stored ")) << note.toStdString();
    for (const fs::path& p : photos) EXPECT_TRUE(fs::exists(p)) << "a damaged file is never removed";
}

}  // namespace
}  // namespace drisk::test
