// drisk-load as a program, against a real server on loopback: each phone
// from its own address with its own name, every file stored as made, and a
// run whose answers are not the expected ones fails loudly.
#include "send_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace drisk::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GoogleTest makes a new fixture for each test, so each has its own srv_ and no test sees files
// stored by another.
class LoadTest : public ::testing::Test {
protected:
    // Puts the server's address before the given options and hands the code over in the
    // environment. An empty code means the server's own, so only a test that wants a refusal
    // passes one.
    ProcessResult load(std::vector<std::string> args, const std::string& code = {}) {
        args.insert(args.begin(), {"--server", "127.0.0.1:" + std::to_string(srv_.port())});
        return run_process(DRISK_LOAD_BINARY, args, {"DRISK_CODE=" + (code.empty() ? srv_.code() : code)});
    }

    // Counts only regular files directly in the camera folder, so a folder standing in a file's
    // place is not counted. A missing folder gives 0, where the iterator would throw.
    std::size_t stored_files(const std::string& device) {
        const fs::path dir = srv_.backup_dir() / device / "DCIM" / "Camera";
        if (!fs::exists(dir)) return 0;
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    RunningServer srv_;
};

TEST_F(LoadTest, EveryPhoneConnectsFromItsOwnAddressAndEveryFileIsStoredAsMade) {
    // A smallest size of 0 lets empty files occur too.
    const auto r = load({"--phones", "3", "--files", "4", "--min-size", "0", "--max-size", "70000", "--verify",
                         srv_.backup_dir().string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("3 phones x 4 files: 12 files"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("p99"), std::string::npos) << r.out;
    for (const std::string device : {"Load000", "Load001", "Load002"}) EXPECT_EQ(stored_files(device), 4u) << device;
    // Phone n comes from 127.0.0.(n+2), so Load000 has .2 and Load002 has .4; the whole 127 block
    // is loopback on Linux.
    EXPECT_TRUE(srv_.log().wait_for("Load000 connected from 127.0.0.2."));
    EXPECT_TRUE(srv_.log().wait_for("Load001 connected from 127.0.0.3."));
    EXPECT_TRUE(srv_.log().wait_for("Load002 connected from 127.0.0.4."));
}

TEST_F(LoadTest, OneSourceConnectsEveryPhoneFromTheSameAddress) {
    const auto r = load({"--phones", "2", "--files", "1", "--one-source", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The comma, like the brace below, ends the number, so 20 files could not pass for 2.
    EXPECT_NE(r.out.find(R"("files": 2,)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("failures": 0})"), std::string::npos) << r.out;
    EXPECT_TRUE(srv_.log().wait_for("Load000 connected from 127.0.0.1."));
    EXPECT_TRUE(srv_.log().wait_for("Load001 connected from 127.0.0.1."));
}

// What the backup folder holds before the run, and the complaint that the
// run must end with.
struct WrongAnswerCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::function<void(const fs::path& backup)> prepare;
    // Looked for anywhere in the program's error output, so it may be just the start of a message.
    const char* complaint;
};

// Takes load() and srv_ from the fixture and the case from the parameter interface, which TEST_P
// requires.
class LoadWrongAnswerTest : public LoadTest, public ::testing::WithParamInterface<WrongAnswerCase> {};

TEST_P(LoadWrongAnswerTest, FailsWithExitStatusOneAndNamesTheFile) {
    // Runs with the server already up but before any phone connects, so the obstacle is there for
    // the first check.
    GetParam().prepare(srv_.backup_dir());
    const auto r = load({"--phones", "2", "--files", "3", "--verify", srv_.backup_dir().string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(GetParam().complaint), std::string::npos) << r.err;
    // The other phone was not disturbed.
    EXPECT_EQ(stored_files("Load000"), 3u);
}

// Each obstacle lies under Load001 only, which leaves Load000 to show that one phone's trouble
// stays its own. Three files per phone are numbered f00000 to f00002, so the first case hits the
// last file and the second the middle one. In the third, DCIM is itself a file, so no folder can
// be made below it and already f00000 fails.
const WrongAnswerCase WRONG_ANSWERS[] = {
    {"StoredCopyMakesItChanged",
     [](const fs::path& b) { write_file(b / "Load001/DCIM/Camera/f00002.bin", "an older copy"); },
     "Load001 DCIM/Camera/f00002.bin: answered changed, expected new"},
    {"FolderInTheWayMakesTheCheckRefuse",
     [](const fs::path& b) { fs::create_directories(b / "Load001/DCIM/Camera/f00001.bin"); },
     "Load001 DCIM/Camera/f00001.bin: the check answered"},
    {"FileInPlaceOfAFolderRefusesTheUpload",
     [](const fs::path& b) { write_file(b / "Load001/DCIM", "not a folder"); },
     "Load001 DCIM/Camera/f00000.bin:"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoadWrongAnswerTest, ::testing::ValuesIn(WRONG_ANSWERS),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(LoadTest, WrongAccessCodeFailsEveryPhone) {
    const auto r = load({"--phones", "2", "--files", "1"}, "ZZZZ-ZZZZ-ZZZZ");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // With one file per phone the total is 2, whether phones or their files are counted.
    EXPECT_NE(r.err.find("2 files or phones were not answered as expected"), std::string::npos) << r.err;
    EXPECT_EQ(stored_files("Load000"), 0u);
}

TEST_F(LoadTest, BadOptionsAreUsageErrors) {
    // Status 2 sets a usage error apart from the 1 of a run with wrong answers.
    EXPECT_EQ(load({"--min-size", "10", "--max-size", "5"}).status, 2);
    // Calls the program directly because load() always sets DRISK_CODE.
    EXPECT_EQ(run_process(DRISK_LOAD_BINARY, {"--server", "127.0.0.1:1"}, {}).status, 2);  // no code
}

}  // namespace
}  // namespace drisk::test
