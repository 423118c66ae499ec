// Backups made of several connections: one summary, one report; a backup's
// progress while it runs; and a program that ends mid-backup.
#include "service/backup_tracker.h"
#include "client/phone_client.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace drisk {
namespace {
using namespace std::chrono_literals;
using client::PhoneClient;
using client::PutStatus;

constexpr std::int64_t T1 = 1'700'000'000'000;

// What the server's observer heard.
class Reports {
public:
    BackupObserver observer() {
        return [this](const BackupReport& r) {
            std::lock_guard lk(mu_);
            reports_.push_back(r);
        };
    }
    std::vector<BackupReport> all() const {
        std::lock_guard lk(mu_);
        return reports_;
    }
    std::vector<BackupReport> decided() const {
        std::vector<BackupReport> out;
        for (const auto& r : all())
            if (r.decided) out.push_back(r);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<BackupReport> reports_;
};

std::vector<test::LogLine> lines_with(const test::LogRecorder& log, const std::string& needle) {
    std::vector<test::LogLine> out;
    for (const auto& l : log.lines())
        if (l.text.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// Waits (bounded) until `done` holds.
template <class Pred>
bool wait_until(Pred done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Eight connections of one phone at once, as drisk-send makes them, beside
// another phone's one: each connection keeps its own line, the phone's
// backup gets one summary and one final report with the totals.
TEST(Backup, EightConnectionsOfOnePhoneAreOneBackup) {
    Reports reports;
    test::RunningServer srv("ABCD-EFGH-JKMN", "Test box", IntakeLimits::shared(), reports.observer());
    srv.server().tracker()->set_quiet_period(100ms);

    std::vector<std::unique_ptr<PhoneClient>> pixel;
    for (int i = 0; i < 8; ++i) {
        pixel.push_back(std::make_unique<PhoneClient>("127.0.0.1", srv.port(), srv.code(), "Pixel 8"));
        const std::string path = "DCIM/" + std::to_string(i) + ".jpg";
        ASSERT_EQ(pixel.back()->put_bytes(path, std::string(static_cast<std::size_t>(i) + 1, 'x'), T1).status,
                  PutStatus::stored_new);
    }
    pixel[0]->check({{"DCIM/0.jpg", 1, T1}});
    PhoneClient tablet("127.0.0.1", srv.port(), srv.code(), "Tablet");
    ASSERT_EQ(tablet.put_bytes("Docs/a.txt", "abc", T1).status, PutStatus::stored_new);

    // While it runs: counted as the phones were answered.
    auto running = srv.server().backups_in_progress();
    ASSERT_EQ(running.size(), 2u);
    if (running[0].device != "Pixel 8") std::swap(running[0], running[1]);
    EXPECT_EQ(running[0].peer, "127.0.0.1");
    EXPECT_EQ(running[0].connections_open, 8);
    EXPECT_EQ(running[0].stats.new_files, 8);
    EXPECT_EQ(running[0].stats.bytes, 36);
    EXPECT_EQ(running[0].stats.checked, 1);
    EXPECT_EQ(running[1].device, "Tablet");
    EXPECT_EQ(running[1].connections_open, 1);

    for (auto& phone : pixel) phone->end();
    tablet.end();
    ASSERT_TRUE(srv.log().wait_for("Pixel 8: backup done"));
    ASSERT_TRUE(srv.log().wait_for("Tablet: backup done"));

    EXPECT_EQ(lines_with(srv.log(), "Pixel 8: done. ").size(), 8u);
    EXPECT_EQ(srv.log().count("Pixel 8: done. 1 new, 0 changed, 0 identical, 0 failed, 1 B received (1 file checked)."),
              1u);
    const auto summary = lines_with(srv.log(), "Pixel 8: backup");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].kind, "ok");
    EXPECT_TRUE(ends_with(summary[0].text,
                          " 8 new, 0 changed, 0 identical, 0 failed, 36 B received (1 file checked, 8 connections)."))
        << summary[0].text;
    EXPECT_EQ(lines_with(srv.log(), "Tablet: backup done in ").size(), 1u);

    const auto decided = reports.decided();
    ASSERT_EQ(decided.size(), 2u);
    const BackupReport& r = decided[0].device == "Pixel 8" ? decided[0] : decided[1];
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.connections, 8);
    EXPECT_EQ(r.stats.new_files, 8);
    EXPECT_EQ(r.stats.bytes, 36);
    EXPECT_LE(r.started, r.ended);
    // Before the end was decided, the observer heard once that the last
    // connection had ended, under the same id.
    std::size_t idle = 0;
    for (const auto& each : reports.all()) idle += each.id == r.id && !each.decided;
    EXPECT_EQ(idle, 1u);
    EXPECT_TRUE(srv.server().backups_in_progress().empty());
}

// Files the server answered "needed" on one connection count as sent when
// any connection of the backup offers them; those never offered make a
// backup that ended normally one "ended with N files not sent".
TEST(Backup, NeededFilesNeverSentAreCountedAcrossItsConnections) {
    Reports reports;
    test::RunningServer srv("ABCD-EFGH-JKMN", "Test box", IntakeLimits::shared(), reports.observer());
    srv.server().tracker()->set_quiet_period(100ms);
    PhoneClient checker("127.0.0.1", srv.port(), srv.code(), "Pixel 8");
    PhoneClient sender("127.0.0.1", srv.port(), srv.code(), "Pixel 8");
    const auto needs = checker.check({{"DCIM/a.jpg", 3, T1}, {"DCIM/b.jpg", 3, T1}, {"DCIM/c.jpg", 3, T1}});
    ASSERT_EQ(needs, (std::vector<client::Need>(3, client::Need::yes)));
    ASSERT_EQ(sender.put_bytes("DCIM/b.jpg", "bbb", T1).status, PutStatus::stored_new);
    checker.end();
    sender.end();
    ASSERT_TRUE(srv.log().wait_for("Pixel 8: backup ended with 2 files not sent, after "));
    const auto summary = lines_with(srv.log(), "Pixel 8: backup");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].kind, "warn");
    EXPECT_TRUE(ends_with(summary[0].text, "; the next backup sends them.")) << summary[0].text;
    ASSERT_TRUE(wait_until([&] { return reports.decided().size() == 1; }));
    const BackupReport r = reports.decided()[0];
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.not_sent, 2);
}

// A connection that starts while the backup waits for more joins it; once
// no server runs, nothing can join and the end is decided at once.
TEST(Backup, AConnectionStartingInTheQuietPeriodJoinsAndAStopDecidesTheEnd) {
    Reports reports;
    test::RunningServer srv("ABCD-EFGH-JKMN", "Test box", IntakeLimits::shared(), reports.observer());
    srv.server().tracker()->set_quiet_period(1h);
    for (const std::size_t n : {1u, 2u}) {
        PhoneClient phone("127.0.0.1", srv.port(), srv.code(), "Pixel 8");
        ASSERT_EQ(phone.put_bytes("Docs/" + std::to_string(n) + ".txt", "1", T1).status, PutStatus::stored_new);
        phone.end();
        // Its last connection ended: the observer hears it, the end is not decided.
        ASSERT_TRUE(wait_until([&] { return reports.all().size() == n; }));
        EXPECT_FALSE(reports.all().back().decided);
        EXPECT_EQ(reports.all().back().id, reports.all().front().id);
    }
    EXPECT_EQ(srv.log().count("backup done"), 0u);
    ASSERT_EQ(srv.server().backups_in_progress().size(), 1u);
    EXPECT_EQ(srv.server().backups_in_progress()[0].connections_open, 0);
    srv.server().stop();
    const auto decided = reports.decided();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].connections, 2);
    EXPECT_EQ(decided[0].stats.new_files, 2);
    EXPECT_EQ(lines_with(srv.log(), "Pixel 8: backup done in ").size(), 1u);
}

// The program ends while a phone is sending: each cut connection and the
// backup are logged as ended early, and the backup is reported, before
// end_all_connections returns.
TEST(Backup, AProgramEndingMidBackupEndsItEarlyAndReportsIt) {
    Reports reports;
    test::RunningServer srv("ABCD-EFGH-JKMN", "Test box", IntakeLimits::shared(), reports.observer());
    PhoneClient sending("127.0.0.1", srv.port(), srv.code(), "Pixel 8");
    PhoneClient waiting("127.0.0.1", srv.port(), srv.code(), "Pixel 8");
    ASSERT_EQ(sending.put_bytes("Docs/a.txt", "abc", T1).status, PutStatus::stored_new);
    ASSERT_EQ(sending.put_bytes("Docs/b.txt", "def", T1).status, PutStatus::stored_new);
    ASSERT_FALSE(sending.announce("Docs/c.txt", 100, T1).has_value());
    sending.send_chunk_length(100);
    sending.send_raw(std::string(40, 'x'));  // the rest never comes

    srv.server().stop();
    EXPECT_EQ(srv.log().count("ended early"), 0u) << "a stop alone lets connections carry on";
    end_all_connections();

    const auto lines = srv.log().lines();
    const std::string tail = " saved; the next backup continues from there.";
    EXPECT_EQ(srv.log().count("Pixel 8: connection ended early (the server stopped). 2 files were" + tail), 1u);
    EXPECT_EQ(srv.log().count("Pixel 8: connection ended early (the server stopped). 0 files were" + tail), 1u);
    const auto summary = lines_with(srv.log(), "Pixel 8: backup");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].kind, "warn");
    EXPECT_NE(summary[0].text.find("Pixel 8: backup ended early after "), std::string::npos);
    EXPECT_TRUE(ends_with(summary[0].text,
                          " s (the server stopped). 2 new, 0 changed, 0 identical, 0 failed, 6 B received (0 files "
                          "checked, 2 connections); the next backup continues from there."))
        << summary[0].text;
    EXPECT_EQ(lines.back().text, summary[0].text) << "the backup's line comes after its connections' lines";

    const auto decided = reports.decided();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_FALSE(decided[0].completed);
    EXPECT_EQ(decided[0].early_reason, "the server stopped");
    EXPECT_EQ(decided[0].stats.new_files, 2);
    EXPECT_TRUE(srv.server().backups_in_progress().empty());
}

}  // namespace
}  // namespace drisk
