// The digest index: damage found by the scrub, asked for again by the check,
// healed by a re-send; an index lost, damaged or behind a crash completed
// from the files without a false finding; the scrub's budget and its pause.
#include "store_fixture.h"
#include "test_env.h"

#include "service/index_scrub.h"
#include "service/store/digest_index.h"
#include "service/store/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>

#include <fmt/format.h>

namespace drisk {
namespace {
namespace fs = std::filesystem;
using test::StoreTest;

constexpr std::int64_t T1 = 1714571110000;  // 2024-05-01 13:45:10 UTC

// Judged as a scrub a few minutes from now would: changes made by the test
// a moment ago are settled by then.
std::int64_t later_s() { return static_cast<std::int64_t>(std::time(nullptr)) + 600; }

struct Logged {
    std::vector<std::pair<std::string, std::string>> lines;
    LogSink sink() {
        return [this](const std::string& kind, const std::string& msg) { lines.emplace_back(kind, msg); };
    }
};

VerifyTally scrub_now(const std::shared_ptr<BackupStore>& store, Logged* log = nullptr, const std::string& device = "") {
    Logged none;
    test::TestEnv env;
    env.set_wall_s(later_s());
    Scrub scrub(store, {}, (log != nullptr ? log : &none)->sink(), env);
    return scrub.pass(device, false);
}

void flip_byte(const fs::path& p, std::size_t at) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x01));
}

// Keeps the file's times, as a failing disk does.
void keep_times(const fs::path& p, const std::function<void()>& change) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    change();
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::uint8_t need(BackupStore& store, const std::string& device, const std::string& path, const fs::path& file) {
    BackupStore::CheckBatch batch(store, device);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return batch.need(path, 0, 0);
    return batch.need(path, st.st_size, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000);
}

TEST_F(StoreTest, ScrubFindsExactlyTheDamagedFilesAndAReSendHealsThem) {
    const std::map<std::string, std::string> files = {
        {"Photos/flip.jpg", "flipped content here"}, {"Photos/cut.jpg", "truncated content here"},
        {"Photos/gone.jpg", "deleted content here"}, {"Photos/hand.jpg", "replaced content here"},
        {"Photos/fine.jpg", "untouched content here"},
    };
    for (const auto& [p, content] : files) ASSERT_EQ(put("Phone1", p, content, T1), "new");
    const fs::path dev = dir_ / "Phone1" / "Photos";
    keep_times(dev / "flip.jpg", [&] { flip_byte(dev / "flip.jpg", 3); });
    fs::resize_file(dev / "cut.jpg", 4);
    fs::remove(dev / "gone.jpg");
    test::write_file(dev / "hand.jpg", "edited by hand");

    Logged log;
    const VerifyTally t = scrub_now(store_, &log);
    EXPECT_EQ(t.files, 5u);
    EXPECT_EQ(t.damaged, 3u);
    EXPECT_EQ(t.missing, 1u);
    EXPECT_EQ(t.intact, 1u);
    std::map<std::string, FileState> found;
    for (const IndexEntry& e : store_->index()->findings()) found[e.path] = e.state;
    EXPECT_EQ(found, (std::map<std::string, FileState>{{"Phone1/Photos/cut.jpg", FileState::damaged},
                                                       {"Phone1/Photos/flip.jpg", FileState::damaged},
                                                       {"Phone1/Photos/gone.jpg", FileState::missing},
                                                       {"Phone1/Photos/hand.jpg", FileState::damaged}}));
    // Each finding said once, in plain words, with the file kept, and told
    // apart from other red lines by its kind alone.
    std::size_t findings = 0;
    for (const auto& [kind, msg] : log.lines) findings += kind == LOG_DAMAGE;
    EXPECT_EQ(findings, 4u);
    EXPECT_TRUE(fs::exists(dev / "flip.jpg"));
    EXPECT_EQ(scrub_now(store_, &log).damaged, 3u);
    EXPECT_EQ(log.lines.size(), 4u) << "a known finding is not logged again";

    // The check asks for the damaged ones again, the intact one not.
    EXPECT_EQ(need(*store_, "Phone1", "Photos/flip.jpg", dev / "flip.jpg"), NEED_YES);
    EXPECT_EQ(need(*store_, "Phone1", "Photos/hand.jpg", dev / "hand.jpg"), NEED_YES);
    EXPECT_EQ(need(*store_, "Phone1", "Photos/fine.jpg", dev / "fine.jpg"), NEED_NO);

    // The phone sends them again: stored as changed, the damaged copy aside.
    for (const char* p : {"Photos/flip.jpg", "Photos/cut.jpg", "Photos/hand.jpg"}) {
        EXPECT_EQ(put("Phone1", p, files.at(p), T1), "changed") << p;
    }
    EXPECT_EQ(put("Phone1", "Photos/gone.jpg", files.at("Photos/gone.jpg"), T1), "new");
    store_->index()->flush();
    EXPECT_EQ(need(*store_, "Phone1", "Photos/flip.jpg", dev / "flip.jpg"), NEED_NO);
    std::vector<std::string> left;
    for (const IndexEntry& e : store_->index()->findings()) {
        EXPECT_EQ(e.state, FileState::damaged) << e.path;
        EXPECT_TRUE(is_version_path(e.path)) << e.path;
        EXPECT_TRUE(fs::exists(dir_ / e.path)) << e.path;
        left.push_back(e.path);
    }
    EXPECT_EQ(left.size(), 3u);
    const VerifyTally after = scrub_now(store_);
    EXPECT_EQ(after.damaged, 3u) << "the copies aside stay reported";
    EXPECT_EQ(after.missing, 0u);
    EXPECT_EQ(after.intact, 5u);
}

TEST_F(StoreTest, HandPlacedFilesAreIndexedAsNotFromAPhoneAndWatched) {
    ASSERT_EQ(put("Phone1", "Photos/a.jpg", "from the phone"), "new");
    test::write_file(dir_ / "Phone1" / "Photos" / "extra.jpg", "put there by hand");
    const VerifyTally first = scrub_now(store_);
    EXPECT_EQ(first.indexed, 1u);
    EXPECT_EQ(first.damaged, 0u);
    store_->index()->flush();
    const auto entry = store_->index()->get("Phone1/Photos/extra.jpg");
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->from_phone);
    EXPECT_TRUE(store_->index()->get("Phone1/Photos/a.jpg")->from_phone);
    keep_times(dir_ / "Phone1" / "Photos" / "extra.jpg", [&] { flip_byte(dir_ / "Phone1" / "Photos" / "extra.jpg", 0); });
    EXPECT_EQ(scrub_now(store_).damaged, 1u);
}

class IndexRebuildTest : public ::testing::TestWithParam<const char*> {};

TEST_P(IndexRebuildTest, ALostOrDamagedIndexIsRebuiltWithoutFindings) {
    test::TempDir dir;
    {
        auto store = BackupStore::open(dir.path());
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(StoreTest::put_into(*store, "Phone1", fmt::format("Photos/{}.jpg", i), std::string(5000 + i, 'x')),
                      "new");
        }
        ASSERT_EQ(StoreTest::put_into(*store, "Phone1", "Photos/0.jpg", "changed"), "changed");
        store->close_index();
    }
    const fs::path index = dir.path() / std::string(INDEX_FILE);
    const std::string how = GetParam();
    if (how == "deleted") {
        fs::remove(index);
    } else if (how == "truncated") {
        fs::resize_file(index, fs::file_size(index) / 2);
    } else {
        test::write_file(index, "not an index at all, but long enough to look like one to a careless reader");
    }
    auto store = BackupStore::open(dir.path());
    ASSERT_TRUE(store->index()) << store->index_problem();
    const VerifyTally t = scrub_now(store);
    EXPECT_EQ(t.damaged + t.missing, 0u);
    EXPECT_EQ(t.indexed, 21u);
    EXPECT_EQ(store->index()->totals().first, 21u);
}

INSTANTIATE_TEST_SUITE_P(Index, IndexRebuildTest, ::testing::Values("deleted", "truncated", "overwritten"));

TEST(IndexCrashTest, PlacementsWhoseWritesACrashLostAreNoDamage) {
    test::TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        {
            auto store = BackupStore::open(dir.path());
            for (const char* p : {"Photos/a.jpg", "Photos/b.jpg", "Photos/c.jpg"}) {
                if (StoreTest::put_into(*store, "Phone1", p, std::string("first ") + p) != "new") status = 1;
            }
            store->close_index();
        }
        {
            // From here the process is killed, in effect, after each placement.
            StoreOptions held;
            held.hold_index_writes = true;
            auto store = BackupStore::open(dir.path(), Env::system(), held);
            if (StoreTest::put_into(*store, "Phone1", "Photos/a.jpg", "second a") != "changed") status = 2;
            if (StoreTest::put_into(*store, "Phone1", "Photos/b.jpg", "first Photos/b.jpg", T1) != "same") status = 3;
            if (StoreTest::put_into(*store, "Phone1", "Photos/d.jpg", "new d") != "new") status = 4;
        }
        ::_exit(status);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    auto store = BackupStore::open(dir.path());
    ASSERT_TRUE(store->index()->lost_tail_since());
    const VerifyTally t = scrub_now(store);
    EXPECT_EQ(t.damaged, 0u);
    EXPECT_EQ(t.missing, 0u);
    EXPECT_TRUE(store->index()->findings().empty());
    // The copy moved aside and the new file are indexed from themselves.
    EXPECT_EQ(store->index()->totals().first, 5u);
    EXPECT_FALSE(store->index()->lost_tail_since()) << "the tail is resolved once every file was looked at";
}

// A path is pending from its write's queueing to its commit, both ends of
// a move alike, so that no check judges an entry the index has not caught
// up with; and it stops being pending once committed.
TEST(IndexPendingTest, FromQueueingToCommit) {
    test::TempDir dir;
    const Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    IndexEntry a;
    a.path = "Phone1/Photos/a.jpg";
    {
        const auto held = DigestIndex::open(root.get(), true);
        held->put(a);
        held->move(a.path, ".previous-versions/Phone1/Photos/a (2024-05-01 13-45-10).jpg");
        EXPECT_TRUE(held->pending(a.path));
        EXPECT_TRUE(held->pending(".previous-versions/Phone1/Photos/a (2024-05-01 13-45-10).jpg"));
    }
    const auto index = DigestIndex::open(root.get());
    for (int i = 0; i < 3; ++i) index->put(a);
    index->move(a.path, "Phone1/Photos/b.jpg");
    index->flush();
    EXPECT_FALSE(index->pending(a.path));
    EXPECT_FALSE(index->pending("Phone1/Photos/b.jpg"));
    EXPECT_TRUE(index->get("Phone1/Photos/b.jpg"));
}

TEST_F(StoreTest, ScrubKeepsToItsBudgetAndPausesWhilePhonesUpload) {
    constexpr std::size_t SIZE = 1048576 - 1;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(put("Phone1", fmt::format("Big/{}.bin", i), std::string(SIZE, 'a' + i)), "new");

    auto upload = store_->admit("Phone1", path("Photos/while.jpg"), 10);
    ASSERT_TRUE(upload.upload);
    // Every wait of the scrub passes at once, its time added to the clock.
    struct Clock : test::TestEnv {
        std::function<void(std::chrono::nanoseconds)> waits;
        bool wait_until(std::condition_variable_any&, Mutex&, SteadyTime until) override {
            waits(until - steady());
            return false;
        }
    } env;
    env.set_wall_s(later_s());
    std::chrono::nanoseconds waited{0};
    int pauses = 0;
    env.waits = [&](std::chrono::nanoseconds d) {
        if (d == Scrub::PAUSE_STEP && upload.upload) {
            // The phone's upload ends during the pause.
            ++pauses;
            upload.upload->discard();
            upload.upload.reset();
            return;
        }
        env.advance(d);
        waited += d;
    };
    Logged log;
    Scrub scrub(store_, ScrubSettings{30, 1048576}, log.sink(), env);
    const VerifyTally t = scrub.pass("", true);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(t.intact, 3u);
    // Three reads of a mebibyte less one byte at a mebibyte per second: the
    // first at once, the other two a second (less a nanosecond or so) apart.
    EXPECT_GE(waited, std::chrono::milliseconds(1999));
    EXPECT_LE(waited, std::chrono::seconds(2));
}

}  // namespace
}  // namespace drisk
