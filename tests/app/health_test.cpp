// The health of each phone and of the disk, with a clock set by the test:
// the records of real backups in a real state folder, the notices a day
// apart, the forecast from recorded samples, the thinning of old copies and
// the settings that turn it all on.
#include "core/health/health_report.h"
#include "core/settings/health_settings.h"
#include "core/health/health_watch.h"
#include "core/health/phone_health.h"
#include "core/records/phone_records.h"
#include "core/retention/prune_versions.h"
#include "core/retention/retention.h"
#include "core/verify/verify_run.h"
#include "control/service_host.h"
#include "test_env.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <set>

namespace drisk {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t T0 = 1'800'000'000;  // the tests' "day 0"
constexpr std::int64_t HOUR = 3600;

class Health : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", (state / "state").c_str(), 1);
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    // A backup of `device` that ended at `ended` (seconds).
    std::string backup(const std::string& device, std::int64_t ended, bool completed = true, std::int64_t not_sent = 0,
                       std::optional<DiskSample> disk = std::nullopt) {
        BackupReport r;
        r.device = device;
        r.peer = "192.168.1.9";
        r.decided = true;
        r.completed = completed;
        r.not_sent = not_sent;
        r.started = std::chrono::system_clock::from_time_t(ended - 60);
        r.ended = std::chrono::system_clock::from_time_t(ended);
        return record_backup(backups.path(), r, disk);
    }
    PhoneHealth health_of(const std::string& device, std::int64_t now) {
        for (const auto& r : read_records(backups.path()))
            if (r.device == device) return phone_health(r, now);
        ADD_FAILURE() << device << " has no record";
        return {};
    }

    test::TempDir state;
    test::TempDir backups;
};

TEST(HealthRule, APhonesLimitIsThreeTimesItsUsualIntervalFromOneToSevenDays) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> ends;
        std::int64_t limit;
    };
    const std::vector<Case> cases = {
        {"no backup", {}, 7 * DAY},
        {"two backups", {T0, T0 + HOUR}, 7 * DAY},
        {"every 10 h", {T0, T0 + 10 * HOUR, T0 + 20 * HOUR}, 30 * HOUR},
        {"median, not mean", {T0, T0 + 10 * HOUR, T0 + 20 * HOUR, T0 + 20 * HOUR + 20 * DAY}, 30 * HOUR},
        {"median of an even count", {T0, T0 + 10 * HOUR, T0 + 30 * HOUR, T0 + 60 * HOUR, T0 + 100 * HOUR}, 75 * HOUR},
        {"hourly: at least a day", {T0, T0 + HOUR, T0 + 2 * HOUR, T0 + 3 * HOUR}, DAY},
        {"weekly: at most seven days", {T0, T0 + 7 * DAY, T0 + 14 * DAY}, 7 * DAY},
    };
    for (const auto& c : cases) EXPECT_EQ(usual_limit(c.ends), c.limit) << c.what;
}

TEST_F(Health, OverdueAfterTheLimitAndClearedOnlyByACompleteBackup) {
    // Daily backups: the limit is 3 days from the last complete one.
    for (int day = 0; day < 4; ++day) EXPECT_EQ(backup("Pixel 8", T0 + day * DAY), "");
    const std::int64_t last = T0 + 3 * DAY;
    EXPECT_EQ(health_of("Pixel 8", last + 3 * DAY - 1).state, PhoneState::healthy);
    const PhoneHealth late = health_of("Pixel 8", last + 3 * DAY);
    EXPECT_EQ(late.state, PhoneState::overdue);
    EXPECT_EQ(late.due, last + 3 * DAY);
    EXPECT_EQ(late.last_complete, last);

    // Neither a backup that ended early nor one that left needed files
    // unsent clears it.
    backup("Pixel 8", last + 4 * DAY, false);
    EXPECT_EQ(health_of("Pixel 8", last + 4 * DAY).state, PhoneState::overdue);
    backup("Pixel 8", last + 5 * DAY, true, 565);
    EXPECT_EQ(health_of("Pixel 8", last + 5 * DAY).state, PhoneState::overdue);
    EXPECT_EQ(result_text(read_records(backups.path()).at(0)), "ended with 565 files not sent");

    backup("Pixel 8", last + 6 * DAY);
    const PhoneHealth back = health_of("Pixel 8", last + 6 * DAY);
    EXPECT_EQ(back.state, PhoneState::healthy);
    EXPECT_EQ(back.last_complete, last + 6 * DAY);
}

TEST_F(Health, APhoneNeverCompletedCountsFromItsFirstBackup) {
    backup("Tablet", T0, false);
    EXPECT_EQ(health_of("Tablet", T0 + 7 * DAY - 1).state, PhoneState::healthy);
    const PhoneHealth h = health_of("Tablet", T0 + 7 * DAY);
    EXPECT_EQ(h.state, PhoneState::overdue);
    EXPECT_FALSE(h.last_complete);
    EXPECT_NE(overdue_text(h, T0 + 7 * DAY).find("Tablet has never completed a backup here; its limit is 7 days."),
              std::string::npos);
}

TEST_F(Health, TheUsersLimitAndStoppingToWatchLastUntilTheNextBackup) {
    backup("Pixel 8", T0);
    ASSERT_TRUE(set_phone_watch(backups.path(), "Pixel 8", 2 * DAY, true));
    EXPECT_FALSE(set_phone_watch(backups.path(), "Unknown", std::nullopt, false));
    PhoneHealth h = health_of("Pixel 8", T0 + 2 * DAY);
    EXPECT_EQ(h.state, PhoneState::overdue);
    EXPECT_TRUE(h.own_limit);
    EXPECT_NE(overdue_text(h, T0 + 2 * DAY).find("the limit you set is 2 days"), std::string::npos);

    ASSERT_TRUE(set_phone_watch(backups.path(), "Pixel 8", 2 * DAY, false));
    EXPECT_EQ(health_of("Pixel 8", T0 + 30 * DAY).state, PhoneState::unwatched);
    EXPECT_FALSE(read_health(backups.path(), {}, T0 + 30 * DAY).attention());

    // A new backup watches it again, with the user's limit still.
    backup("Pixel 8", T0 + 31 * DAY);
    h = health_of("Pixel 8", T0 + 33 * DAY);
    EXPECT_EQ(h.state, PhoneState::overdue);
    EXPECT_EQ(h.limit, 2 * DAY);
}

TEST_F(Health, NoticesComeOncePerDayAndOnceWhenHealthyAgain) {
    backup("Pixel 8", T0);
    backup("Tablet", T0 + 6 * DAY);
    HealthNotices notices;
    const HealthSettings settings;
    const auto at = [&](std::int64_t now) { return notices.due(read_health(backups.path(), settings, now), settings, now); };

    EXPECT_TRUE(at(T0 + 7 * DAY - 1).empty());
    auto said = at(T0 + 7 * DAY);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].key, "Pixel 8");
    EXPECT_FALSE(said[0].cleared);
    EXPECT_NE(said[0].text.find("Pixel 8 has not completed a backup since 2027-01-15 08:00 (7 days ago)"),
              std::string::npos)
        << said[0].text;
    EXPECT_TRUE(at(T0 + 7 * DAY + 10 * HOUR).empty());
    EXPECT_TRUE(at(T0 + 8 * DAY - 1).empty());
    said = at(T0 + 8 * DAY);  // a day later: said again
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].key, "Pixel 8");

    backup("Pixel 8", T0 + 8 * DAY + HOUR);
    said = at(T0 + 8 * DAY + 2 * HOUR);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].cleared);
    EXPECT_NE(said[0].text.find("Pixel 8 is backed up again"), std::string::npos);
    EXPECT_TRUE(at(T0 + 8 * DAY + 3 * HOUR).empty());
}

// The service's watch: one warn line per overdue phone a day, one ok line
// when it is back, the settings' problems once; the clock is the test's.
TEST_F(Health, TheServicesWatchLogsOnceADay) {
    backup("Pixel 8", T0);
    test::TestEnv env;
    env.set_wall_s(T0 + 7 * DAY);
    const auto half_a_day = std::chrono::seconds(DAY / 2);
    Settings cfg = Settings::parse(R"({"disk_warning_days": "soon", "disk_warning_free_percent": 0})");
    test::LogRecorder log;
    HealthWatch watch({.folder = [&] { return backups.path(); }, .settings = [&] { return cfg; }, .store = {}},
                      log.sink(), false, {}, env);
    watch.check();
    watch.check();
    env.advance(half_a_day);
    watch.check();
    EXPECT_EQ(log.count("The setting disk_warning_days in config.json is \"soon\"; it must be a whole number of days "
                        "from 1 to 365. The default is used."),
              1u);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].kind, "warn");
    EXPECT_EQ(log.lines()[1].text.rfind("Pixel 8 has not completed a backup since", 0), 0u);
    env.advance(half_a_day);
    watch.check();
    ASSERT_EQ(log.lines().size(), 3u);
    backup("Pixel 8", env.wall_s());
    watch.check();
    watch.check();
    ASSERT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(log.lines()[3].kind, "ok");
    EXPECT_NE(log.lines()[3].text.find("is backed up again"), std::string::npos);
}

TEST(DiskForecast, FromTheRecordedFreeSpace) {
    constexpr std::uint64_t GB = 1ULL << 30, TOTAL = 1000 * GB;
    const DiskSample now{T0 + 10 * DAY, 20 * GB, TOTAL};
    // Losing 1 GB a day for ten days: full in about 20 days.
    std::vector<DiskSample> falling;
    for (int d = 0; d < 10; ++d) falling.push_back({T0 + d * DAY, (30 - d) * GB, TOTAL});
    EXPECT_EQ(days_to_full(falling, now), 20);
    // Samples of another disk (another size), or older than 30 days, count not.
    std::vector<DiskSample> other = falling;
    other.push_back({T0 + 9 * DAY, 900 * GB, 2000 * GB});
    other.push_back({T0 - 40 * DAY, 900 * GB, TOTAL});
    EXPECT_EQ(days_to_full(other, now), 20);
    // Growing free space, or samples less than a day apart: no forecast.
    EXPECT_FALSE(days_to_full({{T0, 10 * GB, TOTAL}}, now));
    EXPECT_FALSE(days_to_full({{now.at - HOUR, 21 * GB, TOTAL}}, now));
    EXPECT_FALSE(days_to_full({}, now));

    HealthSettings settings;
    DiskHealth d = disk_health(FolderPresence::in_use, now, falling, settings);
    EXPECT_TRUE(d.filling);
    EXPECT_TRUE(d.low_space);  // 20 of 1000 GB: 2 % free
    settings.disk_warning_days = 10;
    settings.disk_warning_free_percent = 1;
    d = disk_health(FolderPresence::in_use, now, falling, settings);
    EXPECT_FALSE(d.attention());
    EXPECT_TRUE(disk_health(FolderPresence::marker_gone, std::nullopt, falling, settings).attention());

    // With thinning off, the warning says what old copies take and how to thin them.
    drisk::Health h;
    h.disk = disk_health(FolderPresence::in_use, now, falling, HealthSettings{});
    h.versions_bytes = static_cast<std::int64_t>(3 * GB);
    EXPECT_EQ(disk_text(h, HealthSettings{}),
              "Only 20.0 GB of the backup disk is free (2 %). At this rate the backup disk is full in about 20 days. "
              "Old copies in .previous-versions take 3.0 GB; to thin them, set previous_versions_thinning or "
              "previous_versions_max_gb in config.json (or in the window: Phones\u2026, then Warnings\u2026).");
    HealthSettings thinning_on;
    thinning_on.thinning = Thinning{};
    EXPECT_EQ(disk_text(h, thinning_on).find("Old copies"), std::string::npos);
}

TEST_F(Health, ARecordsFileOfAnyWrongShapeIsSetAsideOnceAndBackupsGoOnBeingRecorded) {
    const fs::path path = records_path(backups.path());
    for (const std::string damaged : {R"({"phones":[1,2]})", R"({"phones":{"P":{"ended":"x"}}})", "[1]", "{\"pho"}) {
        fs::create_directories(path.parent_path());
        test::write_file(path, damaged);
        const std::string first = backup("Pixel 8", T0);
        EXPECT_NE(first.find("could not be used"), std::string::npos) << damaged;
        EXPECT_NE(first.find("they are kept as " + path.string() + ".damaged"), std::string::npos) << first;
        EXPECT_EQ(backup("Tablet", T0 + 1), "") << damaged;  // said once, not per backup
        EXPECT_EQ(read_records(backups.path()).size(), 2u) << damaged;
        EXPECT_EQ(test::read_file(path.string() + ".damaged"), damaged);
        fs::remove(path.string() + ".damaged");
        fs::remove(path);
    }
}

TEST(HealthSettingsFile, WrongValuesAreRefusedWithASentenceAndTheDefaultKept) {
    struct Case {
        const char* json;
        bool ok;
    };
    const std::vector<Case> cases = {
        {R"({})", true},
        {R"({"disk_warning_days": 14, "disk_warning_free_percent": 5})", true},
        {R"({"previous_versions_thinning": {"all_days": 1, "daily_days": 30, "weekly_days": null}})", true},
        {R"({"previous_versions_thinning": null, "previous_versions_max_gb": 2.5})", true},
        {R"({"disk_warning_days": 0})", false},
        {R"({"disk_warning_days": "30"})", false},
        {R"({"disk_warning_free_percent": 95})", false},
        {R"({"previous_versions_thinning": {"all_days": 40, "daily_days": 30, "weekly_days": 365}})", false},
        {R"({"previous_versions_thinning": {"all_days": 1, "daily_days": 30}})", false},
        {R"({"previous_versions_thinning": true})", false},
        {R"({"previous_versions_max_gb": -1})", false},
        {R"({"previous_versions_max_gb": "10 GB"})", false},
    };
    for (const auto& c : cases) {
        const auto read = read_health_settings(Settings::parse(c.json));
        EXPECT_EQ(read.problems.empty(), c.ok) << c.json;
        if (!c.ok) {
            ASSERT_EQ(read.problems.size(), 1u) << c.json;
            EXPECT_EQ(read.problems[0].rfind("The setting ", 0), 0u) << read.problems[0];
            EXPECT_FALSE(read.settings.retention_on()) << c.json;
            EXPECT_EQ(read.settings.disk_warning_days, 30) << c.json;
            EXPECT_EQ(read.settings.disk_warning_free_percent, 10) << c.json;
        }
    }
    const auto on = read_health_settings(Settings::parse(cases[2].json)).settings;
    ASSERT_TRUE(on.thinning);
    EXPECT_FALSE(on.thinning->weekly_days);  // one a week, for ever
    EXPECT_EQ(read_health_settings(Settings::parse(cases[3].json)).settings.versions_cap, 2684354560u);
    // Written back as read.
    Settings written = Settings::object();
    put_health_settings(written, on);
    EXPECT_EQ(read_health_settings(written).settings.thinning, on.thinning);
}

TEST(Thinning, KeepsAllThenOneADayThenOneAWeekThenNoneAndTheCapTakesTheOldest) {
    // One file replaced every 6 hours for 400 days, and another file's copies.
    const std::int64_t now = T0 + 400 * DAY;
    std::vector<OldCopy> copies;
    for (std::int64_t t = T0; t < now; t += 6 * HOUR) copies.push_back({"P/a.jpg", t, 0, 10, false});
    copies.push_back({"P/b.jpg", now - 2 * DAY, 0, 10, false});
    plan_thinning(copies, Thinning{1, 30, 365}, std::nullopt, now);
    // Per band: copies kept, and the days or weeks that had a copy.
    std::int64_t within_day = 0;
    std::set<std::int64_t> day_had, day_kept, week_had, week_kept;
    std::int64_t days_kept = 0, weeks_kept = 0, older_kept = 0;
    for (const auto& c : copies) {
        if (c.group != "P/a.jpg") continue;
        const std::int64_t age = now - c.replaced;
        if (age < DAY) {
            within_day += c.goes ? 0 : 1;
        } else if (age < 30 * DAY) {
            day_had.insert(c.replaced / DAY);
            if (!c.goes) day_kept.insert(c.replaced / DAY), ++days_kept;
        } else if (age < 365 * DAY) {
            week_had.insert(c.replaced / (7 * DAY));
            if (!c.goes) week_kept.insert(c.replaced / (7 * DAY)), ++weeks_kept;
        } else {
            older_kept += c.goes ? 0 : 1;
        }
    }
    EXPECT_EQ(within_day, 3);  // every copy of the last day (replaced 6, 12 and 18 h ago)
    EXPECT_EQ(day_kept, day_had);  // one for each day after, up to 30 days
    EXPECT_EQ(days_kept, static_cast<std::int64_t>(day_had.size()));
    EXPECT_EQ(week_kept, week_had);  // one for each week, up to a year
    EXPECT_EQ(weeks_kept, static_cast<std::int64_t>(week_had.size()));
    EXPECT_GE(weeks_kept, 47);
    EXPECT_EQ(older_kept, 0);
    EXPECT_FALSE(copies.back().goes);  // b.jpg's only copy: one a day keeps it

    // A cap of 25 bytes over three 10-byte copies: the one replaced first goes,
    // to the nanosecond.
    std::vector<OldCopy> capped = {{"x", T0, 2, 10, false}, {"y", T0, 1, 10, false}, {"z", T0 + 1, 0, 10, false}};
    plan_thinning(capped, std::nullopt, 25, now);
    EXPECT_FALSE(capped[0].goes);
    EXPECT_TRUE(capped[1].goes);
    EXPECT_FALSE(capped[2].goes);
}

TEST_F(Health, ThinningOnDiskTouchesOnlyOldCopiesAndRecordsWhatWent) {
    const fs::path v = backups / ".previous-versions" / "Pixel 8" / "Photos";
    test::write_file(v / "a (2024-05-01 13-45-10).jpg", std::string(100, 'a'));
    test::write_file(v / "Deeper" / "b (2024-05-01 13-45-10).jpg", std::string(100, 'b'));
    test::write_file(v / "notes.txt", "not a copy");
    test::write_file(backups / "Pixel 8" / "Photos" / "a (2024-05-01 13-45-10).jpg", "the current copy");
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

    // Replaced just now: thinning keeps them all for a day; a cap of 150
    // bytes takes the one replaced first.
    HealthSettings settings;
    settings.thinning = Thinning{1, 30, 365};
    EXPECT_EQ(apply_retention(backups.path(), settings, now), "");
    settings.versions_cap = 150;
    const std::string line = apply_retention(backups.path(), settings, now);
    EXPECT_EQ(line.rfind("Old copies thinned: 1 removed, 100 B freed; the list is in ", 0), 0u) << line;
    EXPECT_FALSE(fs::exists(v / "a (2024-05-01 13-45-10).jpg"));
    EXPECT_TRUE(fs::exists(v / "Deeper" / "b (2024-05-01 13-45-10).jpg"));

    // A year on, nothing is left but what is not an old copy; the emptied folder goes.
    settings.versions_cap.reset();
    EXPECT_NE(apply_retention(backups.path(), settings, now + 400 * DAY).find("1 removed"), std::string::npos);
    EXPECT_FALSE(fs::exists(v / "Deeper"));
    EXPECT_TRUE(fs::exists(v / "notes.txt"));
    EXPECT_EQ(test::read_file(backups / "Pixel 8" / "Photos" / "a (2024-05-01 13-45-10).jpg"), "the current copy");
    const std::string list = test::read_file(removed_versions_path(backups.path()));
    EXPECT_NE(list.find(".previous-versions/Pixel 8/Photos/a (2024-05-01 13-45-10).jpg  100\n"), std::string::npos)
        << list;
    EXPECT_NE(list.find(".previous-versions/Pixel 8/Photos/Deeper/b (2024-05-01 13-45-10).jpg  100\n"),
              std::string::npos);
}

// The service host owns the one watch of the folder it serves: each round
// reaches its listeners as values, and the day's thinning forgets what went
// in the running server's own index, so its next full check misses nothing.
TEST_F(Health, TheHostsWatchHandsOverEachRoundAndThinsThroughTheServersIndex) {
    Settings cfg = default_config();
    cfg["backup_dir"] = backups.path().string();
    cfg["port"] = test::free_port();
    cfg["disk_warning_free_percent"] = 0;  // whatever the test machine's disk holds
    cfg["previous_versions_max_gb"] = 1e-9;  // a byte: every old copy goes
    test::LogRecorder log;
    test::TestEnv env;  // the watch's clock; outlives the host
    ServiceHost host(cfg, log.sink());
    host.start();
    const std::shared_ptr<BackupStore> store = host.store();
    ASSERT_TRUE(store && store->index());
    const std::string copy = ".previous-versions/Pixel 8/Photos/a (2024-05-01 13-45-10).jpg";
    test::write_file(backups / copy, std::string(100, 'a'));
    ASSERT_EQ(verify_stored(store, backups.path(), "", log.sink(), {}).indexed, 1u);
    ASSERT_TRUE(store->index()->get(copy));

    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    env.set_wall_s(now);
    backup("Pixel 8", now - 8 * DAY);
    std::vector<HealthRound> heard;
    const std::uint64_t id = host.on_health([&](const HealthRound& r) { heard.push_back(r); });
    EXPECT_FALSE(host.check_health()) << "no watch started yet";
    host.watch_health([&] { return cfg; }, false, env);
    const auto round = host.check_health();
    ASSERT_TRUE(round);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].thinning, round->thinning);
    EXPECT_EQ(round->thinning.rfind("Old copies thinned: 1 removed, 100 B freed; ", 0), 0u) << round->thinning;
    ASSERT_EQ(round->notices.size(), 1u);
    EXPECT_EQ(round->notices[0].key, "Pixel 8");
    EXPECT_FALSE(round->notices[0].cleared);
    ASSERT_EQ(round->health.phones.size(), 1u);
    EXPECT_EQ(round->health.phones[0].state, PhoneState::overdue);
    EXPECT_EQ(log.count(round->thinning), 1u) << "the host's log says it too";

    EXPECT_FALSE(store->index()->get(copy)) << "forgotten by the server's own index";
    const VerifyTally tally = verify_stored(store, backups.path(), "", log.sink(), {});
    EXPECT_EQ(tally.missing, 0u);
    EXPECT_EQ(tally.damaged, 0u);

    // A listener gone hears no more; the watch goes on.
    host.forget_health(id);
    env.advance(std::chrono::hours(1));
    ASSERT_TRUE(host.check_health());
    EXPECT_EQ(heard.size(), 1u);
    host.end_health_watch();
    EXPECT_FALSE(host.check_health());
}

}  // namespace
}  // namespace drisk
