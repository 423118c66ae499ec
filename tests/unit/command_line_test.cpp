/*
 * Tests the command line in two stages: parse_command_line turns arguments into options or an exit
 * status, and apply_overrides writes those options into a settings record. The parse helper feeds
 * both groups of tests and captures what is printed, so usage errors can be told from help by
 * stream as well as by status. The Overrides fixture starts from one fixed record, which lets a
 * test show that nothing else changed.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

namespace drisk {
namespace {
namespace fs = std::filesystem;

struct Parsed {
    ParseResult result;
    std::string out;
    std::string err;
};

// Builds an argv as main would get it. The array is zero-filled, so argv[argc] is null as long as
// a test passes at most 14 arguments.
Parsed parse(const std::vector<const char*>& args) {
    const char* argv[16] = {"drisk-server"};
    int argc = 1;
    for (const char* a : args) argv[argc++] = a;
    Parsed p;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    p.result = parse_command_line(argc, argv);
    p.out = ::testing::internal::GetCapturedStdout();
    p.err = ::testing::internal::GetCapturedStderr();
    return p;
}

TEST(CommandLine, HelpShowsTheDescriptionAndTheFourHelpTextsAndAsksForStatusZero) {
    // A valid option stands before the flag, to show that help wins over what has already been
    // read and that no options are returned.
    for (const char* flag : {"-h", "--help"}) {
        const Parsed p = parse({"--port", "5", flag});
        EXPECT_FALSE(p.result.options);
        EXPECT_EQ(p.result.exit_status, 0);
        for (const char* text : {"Usage", "Drisk Server", "run in the terminal without a window",
                                 "backup folder (saved for next time)", "port (saved for next time)",
                                 "create a new access code"}) {
            EXPECT_NE(p.out.find(text), std::string::npos) << text << " in\n" << p.out;
        }
        EXPECT_EQ(p.err, "");
    }
}

TEST(CommandLine, UsageErrorsPrintTheUsageAndAskForStatusTwo) {
    // Besides malformed numbers and unknown words, these cover values and combinations: "--dir"
    // does not take a following option such as "--help" as its value, "--json" and "--dry-run" are
    // refused on their own, and the two one-off commands exclude each other.
    const std::vector<std::vector<const char*>> cases = {
        {"--port", "abc"}, {"--port", "0x10"}, {"--port", "1e3"}, {"--port", "99999999999999999999"},
        {"--port="},       {"--port"},         {"--bogus"},       {"stray"},
        {"--dir", "--help"}, {"--dir"},       {"--dir", "--new-code", "x"},
        {"--json"}, {"--dry-run"}, {"--prune-versions", "-1"}, {"--prune-versions", "x"}, {"--prune-versions"},
        {"--status", "--prune-versions", "3"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Parsed p = parse(args);
        EXPECT_FALSE(p.result.options);
        EXPECT_EQ(p.result.exit_status, 2);
        // Searching backwards from position 0 can match only at the start, so this means "begins
        // with".
        EXPECT_EQ(p.err.rfind("usage: drisk-server", 0), 0U) << p.err;
        EXPECT_EQ(p.out, "");
    }
}

TEST(CommandLine, ValuesAreReadAsGiven) {
    const Parsed p = parse({"--headless", "--dir", "x y", "--port", "-5", "--new-code"});
    ASSERT_TRUE(p.result.options);
    const Options& o = *p.result.options;
    EXPECT_TRUE(o.headless);
    EXPECT_EQ(o.dir, "x y");
    // The leading dash does not make "-5" an option here; it is read as the value of "--port".
    EXPECT_EQ(o.port, -5);
    EXPECT_TRUE(o.new_code);

    const Parsed none = parse({});
    ASSERT_TRUE(none.result.options);
    EXPECT_FALSE(none.result.options->headless || none.result.options->dir || none.result.options->port ||
                 none.result.options->new_code);
}

TEST(CommandLine, OneOffCommandsAreReadWithTheirCompanions) {
    const Parsed status = parse({"--status", "--json", "--dir", "b"});
    ASSERT_TRUE(status.result.options);
    EXPECT_TRUE(status.result.options->status);
    EXPECT_TRUE(status.result.options->json);
    EXPECT_FALSE(status.result.options->prune_days);
    const Parsed prune = parse({"--prune-versions", "30", "--dry-run"});
    ASSERT_TRUE(prune.result.options);
    EXPECT_EQ(prune.result.options->prune_days, 30);
    EXPECT_TRUE(prune.result.options->dry_run);
    EXPECT_FALSE(prune.result.options->status);
}

// With the equals sign the value ends there, even when empty. The option then holds an empty
// string, which differs from not being given, and "--new-code" is still read as an option of its
// own.
TEST(CommandLine, AnExplicitEmptyDirLeavesTheNextOptionAlone) {
    const Parsed p = parse({"--dir=", "--new-code"});
    ASSERT_TRUE(p.result.options);
    EXPECT_EQ(p.result.options->dir, "");
    EXPECT_TRUE(p.result.options->new_code);
}

// The overrides on a fixed record.
class Overrides : public ::testing::Test {
protected:
    Settings cfg = {{"backup_dir", "/old"}, {"port", 48620}, {"code", "ABCD-EFGH-JKMN"}, {"name", "box"}};
    Settings after(const std::vector<const char*>& args) {
        const Parsed p = parse(args);
        // EXPECT and not ASSERT, because ASSERT can only return from a void function; the check
        // below then keeps a failed parse from being dereferenced.
        EXPECT_TRUE(p.result.options);
        Settings c = cfg;
        if (p.result.options) apply_overrides(c, *p.result.options);
        return c;
    }
};

TEST_F(Overrides, PortZeroAndAnEmptyDirChangeNothing) {
    EXPECT_EQ(after({"--port", "0", "--dir", ""}), cfg);
    EXPECT_EQ(after({"--port=0", "--dir="}), cfg);
}

// Range is no concern at this stage: -5 and 70000, which is above the highest port 65535, both
// reach the record. Zero is the exception, as the test above shows.
TEST_F(Overrides, PortIsStoredUncheckedAsANumber) {
    for (const auto& [text, value] : std::vector<std::pair<const char*, std::int64_t>>{
             {"50000", 50000}, {"-5", -5}, {"70000", 70000}, {"+8", 8}}) {
        const Settings c = after({"--port", text});
        // Checked apart from the value, since a floating-point number of the same value could also
        // compare equal.
        EXPECT_TRUE(c["port"].is_number_integer());
        EXPECT_EQ(c["port"], value);
    }
}

// The results are plain path text: "rel/.." cancels out without "rel" having to exist, and the
// slash at the end of "~/Backups/" is dropped. The test needs HOME to be set, and "~root" relies
// on root's home being /root.
TEST_F(Overrides, DirIsExpandedAndMadeAbsolute) {
    const fs::path home = std::getenv("HOME");
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(after({"--dir", "~"})["backup_dir"], home.string());
    EXPECT_EQ(after({"--dir", "~/Backups/"})["backup_dir"], (home / "Backups").string());
    EXPECT_EQ(after({"--dir", "rel/../Backups"})["backup_dir"], (cwd / "Backups").string());
    EXPECT_EQ(after({"--dir", "/abs/./x"})["backup_dir"], "/abs/x");
    EXPECT_EQ(after({"--dir", "~root"})["backup_dir"], "/root");
}

TEST_F(Overrides, NewCodeReplacesTheCodeAndNothingElse) {
    Settings c = after({"--new-code"});
    EXPECT_NE(c["code"], cfg["code"]);
    EXPECT_TRUE(std::regex_match(c["code"].get<std::string>(), std::regex("[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}")));
    // Putting the old code back makes the whole record comparable, so a change to any other
    // setting would show.
    c["code"] = cfg["code"];
    EXPECT_EQ(c, cfg);
}

}  // namespace
}  // namespace drisk
