// Getting files back: the copies of a file, and restores as of a moment, on
// a phone folder built the way the store builds it (copies moved aside by a
// rename, at times the file system's clock gives).
#include "core/copies/file_copies.h"
#include "core/retention/prune_versions.h"
#include "core/copies/restore.h"
#include "service/store/digest_index.h"
#include "service/store/fd.h"
#include "service/store/previous_versions.h"
#include "test_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

namespace drisk {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t NS = 1000000000;

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * NS + t.tv_nsec; }

struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Every entry below `root`: its bytes and all three of its times. A restore
// must leave this exactly as it was; reading it here touches no access time.
void snapshot_into(const fs::path& p, std::map<std::string, std::string>& out) {
    const struct stat st = lstat_of(p);
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(ns_of(st.st_atim)) + " " +
                    std::to_string(ns_of(st.st_mtim)) + " " + std::to_string(ns_of(st.st_ctim));
    if (S_ISREG(st.st_mode)) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
        EXPECT_GE(fd, 0) << p;
        char buf[4096];
        for (ssize_t n = 0; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) v.append(buf, static_cast<std::size_t>(n));
        if (fd >= 0) ::close(fd);
    }
    out[p.string()] = v;
    if (!S_ISDIR(st.st_mode)) return;
    DIR* d = ::fdopendir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME | O_CLOEXEC));
    ASSERT_NE(d, nullptr) << p;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) snapshot_into(p / n, out);
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    snapshot_into(root, out);
    return out;
}

// What a restore wrote: path below the target, content and modification time.
std::map<std::string, std::pair<std::string, std::int64_t>> tree_of(const fs::path& root) {
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        out[fs::relative(e.path(), root).string()] = {test::read_file(e.path()), ns_of(lstat_of(e.path()).st_mtim)};
    }
    return out;
}

std::int64_t local(int y, int mo, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * NS;
}

// A phone "Pixel" with three generations of Photos/a.jpg, a file stored
// before them (Photos/b.txt) and one after (Docs/new.txt). Phone times are
// 2024 dates; stored and replaced times are the clock's, in this order:
// b stored < a's first copy replaced < a's second replaced < new stored.
class Restore : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        store("Photos/b.txt", "bee", m_b);
        store("Photos/a.jpg", "one", m1);
        replace("Photos/a.jpg", "two", m2, r1);
        replace("Photos/a.jpg", "three", m3, r2);
        store("Docs/new.txt", "new", m_new);
        s_new = ns_of(lstat_of(phone / "Docs/new.txt").st_ctim);
        s_b = ns_of(lstat_of(phone / "Photos/b.txt").st_ctim);
    }

    // The file system's clock ticks coarsely: wait (bounded) until it has
    // passed every change made so far, so that each step has a time of its own.
    void tick() {
        for (int i = 0; i < 200; ++i) {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            if (ns_of(now) > last_ + 2 * 1000000) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void store(const std::string& rel, const std::string& content, std::int64_t mtime) {
        tick();
        test::write_file(phone / rel, content);
        // The access time as old as the modification time: a read that
        // touched it would show (relatime updates such a one).
        const timespec times[2] = {{mtime / NS, 0}, {mtime / NS, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (phone / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        last_ = ns_of(lstat_of(phone / rel).st_ctim);
    }
    void replace(const std::string& rel, const std::string& content, std::int64_t mtime, std::int64_t& replaced) {
        tick();
        const fs::path p = phone / rel;
        const std::int64_t old = ns_of(lstat_of(p).st_mtim);
        const fs::path dest = versions / fs::path(rel).parent_path() /
                              version_name(p.filename().string(), *version_stamp(old / NS), 1);
        fs::create_directories(dest.parent_path());
        ASSERT_EQ(::rename(p.c_str(), dest.c_str()), 0);
        replaced = ns_of(lstat_of(dest).st_ctim);
        last_ = replaced;
        store(rel, content, mtime);
    }
    RestoreResult run(const fs::path& target, const std::string& path, std::optional<std::int64_t> as_of,
                      bool overwrite = false) {
        RestoreRequest r;
        r.backup_dir = backups.path();
        r.phone = "Pixel";
        r.path = path;
        r.as_of = as_of;
        r.target = target;
        r.overwrite = overwrite;
        return restore_files(r);
    }

    test::TempDir backups;
    test::TempDir out;
    fs::path phone = backups / "Pixel";
    fs::path versions = backups / ".previous-versions" / "Pixel";
    const std::int64_t m_b = local(2024, 1, 1), m1 = local(2024, 5, 1), m2 = local(2024, 6, 1),
                       m3 = local(2024, 7, 1), m_new = local(2024, 8, 1);
    std::int64_t r1 = 0, r2 = 0, s_new = 0, s_b = 0;
    std::int64_t last_ = 0;
};

TEST_F(Restore, AsOfGivesTheTreeOfThatMomentAndLeavesTheBackupFolderAsItWas) {
    ASSERT_LT(s_b, r1);
    ASSERT_LT(r1, r2);
    ASSERT_LT(r2, s_new);
    using Tree = std::map<std::string, std::pair<std::string, std::int64_t>>;
    struct Case {
        std::string name;
        std::optional<std::int64_t> as_of;
        Tree expected;
    };
    const std::vector<Case> cases = {
        // Stored before the clock's times, after the phone made it: only the
        // oldest copy's phone time bounds when it came.
        {"before any was stored", m1 + NS, {{"Pixel/Photos/a.jpg", {"one", m1}}}},
        {"just before the first replacement", r1 - 1, {{"Pixel/Photos/a.jpg", {"one", m1}}, {"Pixel/Photos/b.txt", {"bee", m_b}}}},
        {"at the first replacement", r1, {{"Pixel/Photos/a.jpg", {"two", m2}}, {"Pixel/Photos/b.txt", {"bee", m_b}}}},
        {"between the second replacement and the new file", r2,
         {{"Pixel/Photos/a.jpg", {"three", m3}}, {"Pixel/Photos/b.txt", {"bee", m_b}}}},
        {"after all", s_new,
         {{"Pixel/Photos/a.jpg", {"three", m3}}, {"Pixel/Photos/b.txt", {"bee", m_b}}, {"Pixel/Docs/new.txt", {"new", m_new}}}},
        {"now (no moment given)", std::nullopt,
         {{"Pixel/Photos/a.jpg", {"three", m3}}, {"Pixel/Photos/b.txt", {"bee", m_b}}, {"Pixel/Docs/new.txt", {"new", m_new}}}},
    };
    const auto before = snapshot(backups.path());
    int n = 0;
    for (const auto& c : cases) {
        const fs::path target = out / std::to_string(n++);
        const RestoreResult r = run(target, "", c.as_of);
        EXPECT_TRUE(r.not_restored.empty()) << c.name;
        EXPECT_EQ(r.files, static_cast<std::int64_t>(c.expected.size())) << c.name;
        EXPECT_EQ(tree_of(target), c.expected) << c.name;
        EXPECT_EQ(snapshot(backups.path()), before) << c.name;
    }
    // A folder lands under its own name, a file as itself.
    run(out / "folder", "Photos", r1);
    EXPECT_EQ(tree_of(out / "folder"), (Tree{{"Photos/a.jpg", {"two", m2}}, {"Photos/b.txt", {"bee", m_b}}}));
    run(out / "file", "Photos/a.jpg", r2 - 1);
    EXPECT_EQ(tree_of(out / "file"), (Tree{{"a.jpg", {"two", m2}}}));
    EXPECT_EQ(snapshot(backups.path()), before);
    // Before the phone made any of them there is nothing to give.
    EXPECT_THROW(run(out / "none", "", m1 - NS), std::runtime_error);
    EXPECT_FALSE(fs::exists(out / "none"));
}

TEST_F(Restore, ListsEachCopyWithWhenItWasStoredAndReplaced) {
    const PhoneCatalog catalog = read_catalog(backups.path(), "Pixel", "Photos");
    EXPECT_TRUE(catalog.problems.empty());
    ASSERT_EQ(catalog.files.size(), 2U);
    const FileCopies& a = catalog.files.at("Photos/a.jpg");
    ASSERT_EQ(a.size(), 3U);
    const std::string json = copies_json("Pixel", "Photos/a.jpg", a);
    const auto doc = nlohmann::json::parse(json);
    ASSERT_EQ(doc["copies"].size(), 3U);
    const auto& now = doc["copies"][0];
    EXPECT_EQ(now["current"], true);
    EXPECT_EQ(now["stored_path"], "Pixel/Photos/a.jpg");
    EXPECT_EQ(now["stored_ns"], r2);
    EXPECT_EQ(now["replaced"], nullptr);
    EXPECT_EQ(now["phone_time"], "2024-07-01 12:00:00");
    EXPECT_EQ(now["size"], 5);
    EXPECT_EQ(now["intact"], nullptr);
    const auto& middle = doc["copies"][1];
    EXPECT_EQ(middle["stored_path"], ".previous-versions/Pixel/Photos/a (2024-06-01 12-00-00).jpg");
    EXPECT_EQ(middle["stored_ns"], r1);
    EXPECT_EQ(middle["replaced_ns"], r2);
    EXPECT_EQ(middle["replaced_inferred"], false);
    const auto& oldest = doc["copies"][2];
    EXPECT_EQ(oldest["stored"], nullptr);
    EXPECT_EQ(oldest["replaced_ns"], r1);

    const std::string table = copies_table("Pixel", "Photos/a.jpg", a);
    EXPECT_EQ(table.rfind("Pixel/Photos/a.jpg: 3 copies\n", 0), 0U) << table;
    EXPECT_NE(table.find("current  " + local_time_text(r2) + "   -   "), std::string::npos) << table;
    EXPECT_NE(table.find("older    " + local_time_text(r1) + "   " + local_time_text(r2) + "   2024-06-01 12:00:00"),
              std::string::npos)
        << table;
    EXPECT_EQ(table.find('~'), std::string::npos) << table;

    // Something that set the copies' change times later than the current
    // copy arrived (a copy of the folder, a chmod): the phone's times order
    // them, and the listing says its times are inferred.
    for (const auto& e : fs::directory_iterator(versions / "Photos")) fs::permissions(e.path(), fs::perms::owner_read);
    const FileCopies disturbed = read_catalog(backups.path(), "Pixel", "Photos").files.at("Photos/a.jpg");
    ASSERT_EQ(disturbed.size(), 3U);
    EXPECT_TRUE(disturbed[0].replaced_inferred);
    EXPECT_EQ(*disturbed[0].replaced, m2);
    EXPECT_EQ(*disturbed[1].replaced, m3);
    EXPECT_NE(copies_table("Pixel", "Photos/a.jpg", disturbed).find("~ inferred"), std::string::npos);
}

// The digest index's findings reach the listing and the restore: a copy
// it found damaged says so (and is still given back, as the only one of its
// moment), one read intact says so while it is the file that was read, and
// one changed since, or never indexed, is unknown.
TEST_F(Restore, SaysWhatTheDigestIndexFoundOfEachCopy) {
    const std::string middle = ".previous-versions/Pixel/Photos/a (2024-06-01 12-00-00).jpg";
    const std::string words = "its content no longer matches what was stored";
    {
        const Fd root(::open(backups.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto index = DigestIndex::open(root.get());
        for (const std::string rel : {"Pixel/Photos/a.jpg", middle.c_str(), "Pixel/Photos/b.txt"}) {
            const struct stat st = lstat_of(backups / rel);
            IndexEntry e;
            e.path = rel;
            // b.txt as it was before a change the index has not read yet.
            e.size = st.st_size + (rel == "Pixel/Photos/b.txt" ? 1 : 0);
            e.mtime_ns = ns_of(st.st_mtim);
            e.inode = st.st_ino;
            e.stored_at = e.checked_at = 1'700'000'000;
            index->put(std::move(e));
        }
        index->mark(middle, FileState::damaged, words, 1'700'000'100);
        index->flush();
    }
    const auto before = snapshot(backups.path());

    const PhoneCatalog catalog = read_catalog(backups.path(), "Pixel", "Photos");
    EXPECT_TRUE(catalog.problems.empty());
    const FileCopies& a = catalog.files.at("Photos/a.jpg");
    ASSERT_EQ(a.size(), 3U);
    EXPECT_EQ(a[2].intact, true);
    EXPECT_EQ(a[1].intact, false);
    EXPECT_EQ(a[1].damage, words);
    EXPECT_EQ(a[0].intact, std::nullopt);
    EXPECT_EQ(catalog.files.at("Photos/b.txt")[0].intact, std::nullopt);
    const auto doc = nlohmann::json::parse(copies_json("Pixel", "Photos/a.jpg", a));
    EXPECT_EQ(doc["copies"][0]["intact"], true);
    EXPECT_EQ(doc["copies"][1]["intact"], false);
    EXPECT_EQ(doc["copies"][1]["damage"], words);
    EXPECT_EQ(doc["copies"][2]["intact"], nullptr);
    const std::string table = copies_table("Pixel", "Photos/a.jpg", a);
    EXPECT_NE(table.find("  intact   Pixel/Photos/a.jpg"), std::string::npos) << table;
    EXPECT_NE(table.find("DAMAGED " + middle + ": " + words + ".\n"), std::string::npos) << table;

    // As of the moment the damaged copy was the current one.
    const RestoreResult then = run(out / "then", "Photos", r1);
    EXPECT_EQ(then.files, 2);
    ASSERT_EQ(then.damaged.size(), 1U);
    EXPECT_EQ(then.damaged[0], (std::pair<std::string, std::string>{"Photos/a.jpg", words}));
    EXPECT_EQ(test::read_file(out / "then" / "Photos" / "a.jpg"), "two");
    const std::string report = restore_report(then, out / "then");
    EXPECT_NE(report.find("Restored as it is, but damaged in the backup: Photos/a.jpg: " + words + ".\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("1 file restored is damaged in the backup."), std::string::npos) << report;
    EXPECT_TRUE(run(out / "now", "Photos", std::nullopt).damaged.empty());
    // Reading the index wrote nothing, not even its log.
    EXPECT_EQ(snapshot(backups.path()), before);
}

TEST_F(Restore, NeverWritesIntoTheBackupFolderHoweverTheTargetLeadsThere) {
    test::TempDir elsewhere;
    fs::create_directory_symlink(backups / "Pixel", elsewhere / "link");
    const fs::path cwd = fs::current_path();
    fs::current_path(elsewhere.path());
    const std::vector<fs::path> targets = {
        backups / "restored",                                     // plainly inside
        elsewhere / "link" / "restored",                          // through a link
        fs::path("link") / ".." / "link" / "Photos",              // relative, through a link
        backups.path(),                                           // the folder itself
    };
    const auto before = snapshot(backups.path());
    for (const auto& t : targets) {
        try {
            run(t, "Photos", std::nullopt);
            ADD_FAILURE() << t << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("lies inside the backup folder"), std::string::npos) << e.what();
        }
        EXPECT_EQ(snapshot(backups.path()), before) << t;
    }
    fs::current_path(cwd);
}

TEST_F(Restore, LeavesFilesTheTargetHoldsUnlessToldToReplaceThem) {
    run(out.path(), "Photos", std::nullopt);
    test::write_file(out / "Photos" / "a.jpg", "mine");
    const RestoreResult kept = run(out.path(), "Photos", r1);
    ASSERT_EQ(kept.not_restored.size(), 2U);
    EXPECT_EQ(kept.not_restored[0].first, "Photos/a.jpg");
    EXPECT_NE(kept.not_restored[0].second.find("already in the target folder"), std::string::npos);
    EXPECT_EQ(test::read_file(out / "Photos" / "a.jpg"), "mine");
    EXPECT_NE(restore_report(kept, out.path()).find("2 files were not restored."), std::string::npos);
    const RestoreResult replaced = run(out.path(), "Photos", r1, true);
    EXPECT_TRUE(replaced.not_restored.empty());
    EXPECT_EQ(test::read_file(out / "Photos" / "a.jpg"), "two");
}

// A FAT stick refuses "?" in a name: that file is reported with the
// system's reason, never renamed, and the rest is restored. Mounting needs
// root, mkfs.vfat, and a loop device or fusefat.
TEST_F(Restore, ReportsANameTheTargetCannotHold) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FAT image needs root";
    store("Photos/what?.txt", "q", m_b);
    const fs::path image = out / "fat.img";
    const fs::path stick = out / "stick";
    fs::create_directories(stick);
    const std::string quiet = " >/dev/null 2>&1";
    if (std::system(("truncate -s 16M '" + image.string() + "'" + quiet).c_str()) != 0 ||
        std::system(("mkfs.vfat '" + image.string() + "'" + quiet).c_str()) != 0) {
        GTEST_SKIP() << "mkfs.vfat is not installed";
    }
    // The kernel's own vfat where it has one, else the FUSE one.
    if (std::system(("mount -o loop '" + image.string() + "' '" + stick.string() + "'" + quiet).c_str()) != 0 &&
        std::system(("fusefat -o rw+ '" + image.string() + "' '" + stick.string() + "'" + quiet).c_str()) != 0) {
        GTEST_SKIP() << "this machine can mount a FAT image neither with a loop device nor with fusefat";
    }
    const RestoreResult r = run(stick, "Photos", std::nullopt);
    const std::string held_b = test::read_file(stick / "Photos" / "b.txt");
    const bool what_exists = fs::exists(stick / "Photos" / "what?.txt");
    EXPECT_EQ(std::system(("umount '" + stick.string() + "'" + quiet).c_str()), 0);
    ASSERT_EQ(r.not_restored.size(), 1U);
    EXPECT_EQ(r.not_restored[0].first, "Photos/what?.txt");
    EXPECT_FALSE(r.not_restored[0].second.empty());
    EXPECT_FALSE(what_exists);
    EXPECT_EQ(r.files, 2);
    EXPECT_EQ(held_b, "bee");
}

TEST(LocalTimes, ReadOnlyRealMomentsOfTheFormGiven) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(parse_local_time("2024-05-01 13:45"), (std::int64_t{1714571100} + 60) * NS - 1);
    EXPECT_EQ(parse_local_time("2024-05-01 13:45:10"), (std::int64_t{1714571110} + 1) * NS - 1);
    for (const char* bad : {"2024-02-30 10:00", "2024-05-01", "2024-05-01 24:00", "2024-05-01T13:45", "2024-5-01 13:45",
                            "2024-05-01 13:45:61", ""}) {
        EXPECT_FALSE(parse_local_time(bad)) << bad;
    }
}

// A moment chosen to the second or to the minute takes in every copy stored
// during it, and none stored after it.
TEST(LocalTimes, AsOfInstantIsTheLastNanosecondOfTheChosenMoment) {
    constexpr std::int64_t second = 1714571110;
    EXPECT_EQ(as_of_instant(second), (second + 1) * NS - 1);
    EXPECT_EQ(as_of_instant(second, ChosenTo::minute), (second + 60) * NS - 1);
    EXPECT_EQ(as_of_instant(0), NS - 1);
    EXPECT_EQ(as_of_instant(-1), -1) << "the second before 1970 ends where 1970 begins";
    FileCopies copies(2);
    copies[0].stored = second * NS;  // during the chosen second
    copies[0].replaced = (second + 1) * NS;
    copies[1].stored = (second + 1) * NS;  // the next second
    const FileCopy* held = copy_as_of(copies, as_of_instant(second));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->stored, second * NS);
    EXPECT_EQ(copy_as_of(copies, as_of_instant(second - 1)), nullptr) << "stored only later";
}

}  // namespace
}  // namespace drisk
