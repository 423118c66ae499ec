/*
 * Exercises the settings file from its first creation to reading it back, then the checks on
 * single values. The fixture wipes the folder before each test, and its helpers write, read and
 * load the one file at config_path(). Loading fills in defaults and keeps unknown keys; saving
 * fixes the exact bytes and the owner-only mode. Types are judged later, by server_settings, which
 * is why a port given as text survives a load and save unchanged. The range of a port is a
 * separate question, put to port_in_range.
 */
#include "core/settings/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

namespace drisk {
namespace {
namespace fs = std::filesystem;

// Each test starts without a settings folder.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Fails and returns before remove_all if the folder is not the one under XDG_CONFIG_HOME.
        ASSERT_EQ(config_dir(), fs::path(std::getenv("XDG_CONFIG_HOME")) / "drisk-server");
        fs::remove_all(config_dir());
    }
    static void write(const std::string& text) { test::write_file(config_path(), text); }
    static std::string read() { return test::read_file(config_path()); }
    // The mask drops the file type but keeps the set-id and sticky bits, so a comparison with
    // 0600U rules those out too.
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777U;
    }
    // load_config with standard error captured.
    static Settings load(std::string& err) {
        ::testing::internal::CaptureStderr();
        Settings cfg = load_config();
        err = ::testing::internal::GetCapturedStderr();
        return cfg;
    }
};

// The order counts: the tests compare this list with the keys as loaded, so a default that is
// added or moved must be changed here too.
const std::vector<std::string> KNOWN_KEYS = {"backup_dir", "port", "code", "name", "theme", "theme_chosen", "autostart"};

std::vector<std::string> keys_of(const Settings& cfg) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : cfg.items()) keys.push_back(k);
    return keys;
}

TEST_F(SettingsFile, FirstLoadCreatesTheFileWithDefaultsAndReadsTheSameCodeBack) {
    std::string err;
    const Settings first = load(err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(keys_of(first), KNOWN_KEYS);
    EXPECT_EQ(first["backup_dir"], (fs::path(std::getenv("HOME")) / "DriskBackups").string());
    EXPECT_EQ(first["port"], 48620);
    // The pattern has no 0 and no 1, so a code containing either fails.
    EXPECT_TRUE(std::regex_match(first["code"].get<std::string>(), std::regex("[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}")));
    EXPECT_FALSE(first["name"].get<std::string>().empty());
    EXPECT_EQ(first["theme"], "dark");
    EXPECT_EQ(first["theme_chosen"], false);
    EXPECT_EQ(first["autostart"], true);
    EXPECT_EQ(mode(config_path()), 0600U);
    // The second load finds the file that the first one wrote, so its code must have come through
    // the disk unchanged.
    EXPECT_EQ(load(err)["code"], first["code"]);
}

TEST_F(SettingsFile, SavedFileIsByteExactWithEscapesAndSurrogatePairs) {
    Settings cfg = default_config();
    cfg["backup_dir"] = "/srv/a \"q\" \\ b";
    cfg["code"] = "ABCD-EFGH-JKMN";
    cfg["name"] = "Caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\x83";  // é, U+1F600, 七
    cfg["extra"] = {{"list", {1, "x"}}, {"empty", Settings::array()}};
    save_config(cfg);
    EXPECT_EQ(read(),
              "{\n"
              "  \"backup_dir\": \"/srv/a \\\"q\\\" \\\\ b\",\n"
              "  \"port\": 48620,\n"
              "  \"code\": \"ABCD-EFGH-JKMN\",\n"
              "  \"name\": \"Caf\\u00e9 \\ud83d\\ude00 \\u4e03\",\n"
              "  \"theme\": \"dark\",\n"
              "  \"theme_chosen\": false,\n"
              "  \"autostart\": true,\n"
              "  \"extra\": {\n"
              "    \"list\": [\n"
              "      1,\n"
              "      \"x\"\n"
              "    ],\n"
              "    \"empty\": []\n"
              "  }\n"
              "}");
    std::string err;
    EXPECT_EQ(load(err)["name"], cfg["name"]);  // escapes read back as the same text
}

// The mode passed to open applies only to a file that it creates, so a leftover temporary file
// would keep its 0666 and hand it on through the rename. The save has to set the mode itself or
// start from a new file.
TEST_F(SettingsFile, OwnerOnlyEvenWhenTheTemporaryFileExistedWithAWiderMode) {
    const fs::path tmp = config_path().string() + ".tmp";
    test::write_file(tmp, "stale and longer than nothing");
    test::write_file(config_path(), "{}");
    ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(config_path().c_str(), 0644), 0);
    save_config(default_config());
    EXPECT_EQ(mode(config_path()), 0600U);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(read().front(), '{');
}

TEST_F(SettingsFile, ThemeStaysOnlyWhenThemeChosenIsTruthy) {
    struct Case {
        const char* chosen;  // JSON text of theme_chosen, or null for missing
        bool keeps_light;
    };
    // Emptiness decides, not meaning: zero, empty text and empty containers count as false, while
    // the text "no" and an array holding a 0 count as true.
    const Case cases[] = {{nullptr, false}, {"false", false}, {"null", false}, {"0", false}, {"0.0", false},
                          {"\"\"", false},  {"[]", false},    {"{}", false},   {"true", true}, {"1", true},
                          {"-0.5", true},   {"\"no\"", true}, {"[0]", true},   {"{\"a\": 0}", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen ? c.chosen : "(missing)");
        write(std::string("{\"theme\": \"light\"") + (c.chosen ? std::string(", \"theme_chosen\": ") + c.chosen : "") +
              "}");
        std::string err;
        EXPECT_EQ(load(err)["theme"], c.keeps_light ? "light" : "dark");
    }
}

TEST_F(SettingsFile, UnknownKeysFollowTheSevenAndSurviveSaving) {
    write("{\"zz\": 1, \"port\": 50001, \"aa\": {\"x\": [true]}, \"code\": \"WXYZ-2345-6789\"}");
    std::string err;
    Settings cfg = load(err);
    // The file has zz, port, aa, code. After loading, the known keys come first in their own
    // order, then zz and aa in the order of the file, not of the alphabet.
    std::vector<std::string> expected = KNOWN_KEYS;
    expected.insert(expected.end(), {"zz", "aa"});
    EXPECT_EQ(keys_of(cfg), expected);
    EXPECT_EQ(cfg["port"], 50001);
    save_config(cfg);
    const Settings again = load(err);
    EXPECT_EQ(keys_of(again), expected);
    EXPECT_EQ(again["aa"]["x"][0], true);
    EXPECT_EQ(again["code"], "WXYZ-2345-6789");
}

TEST_F(SettingsFile, PortReadAsTextIsWrittenBackAsText) {
    write("{\"port\": \"50001\"}");
    std::string err;
    save_config(load(err));
    // The quotes, the comma and both line ends are part of the search, so a port written as a bare
    // number would not match.
    EXPECT_NE(read().find("\n  \"port\": \"50001\",\n"), std::string::npos) << read();
}

// The values the service takes, checked for their types.
struct ServerCase {
    const char* member;  // JSON member replacing the default
    const char* bad_key;  // nullptr: accepted
    // Compared only in accepted rows; the 0 in the others is a filler.
    std::int64_t port;
};

class ServerSettingsTypes : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerSettingsTypes, Table) {
    const auto& c = GetParam();
    Settings cfg = default_config();
    const Settings member = Settings::parse(std::string("{") + c.member + "}");
    // One default is replaced and the rest stay valid, so an error can only be about the key under
    // test.
    for (const auto& [k, v] : member.items()) cfg[k] = v;
    if (c.bad_key == nullptr) {
        EXPECT_EQ(server_settings(cfg).port, c.port);
        return;
    }
    try {
        server_settings(cfg);
        FAIL() << "accepted";
    } catch (const SettingsError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(std::string("\"") + c.bad_key + "\""), std::string::npos) << text;
        EXPECT_NE(text.find(config_path().string()), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
}

// Type and range are separate: "-5" is accepted here as -5. Text may carry blanks and a sign, so "
// +7 " gives 7, but it must be a number throughout, so "12abc" is refused.
INSTANTIATE_TEST_SUITE_P(Cases, ServerSettingsTypes,
                         ::testing::Values(ServerCase{"\"port\": 50001", nullptr, 50001},
                                           ServerCase{"\"port\": \"50001\"", nullptr, 50001},
                                           ServerCase{"\"port\": \" +7 \"", nullptr, 7},
                                           ServerCase{"\"port\": \"-5\"", nullptr, -5},
                                           ServerCase{"\"port\": \"abc\"", "port", 0},
                                           ServerCase{"\"port\": \"12abc\"", "port", 0},
                                           ServerCase{"\"port\": \"\"", "port", 0},
                                           ServerCase{"\"port\": true", "port", 0},
                                           ServerCase{"\"port\": null", "port", 0},
                                           ServerCase{"\"backup_dir\": 5", "backup_dir", 0},
                                           ServerCase{"\"code\": [\"ABCD\"]", "code", 0},
                                           ServerCase{"\"name\": {}", "name", 0}));

// The faces' one range of ports, at both edges and beyond.
TEST(PortRange, FromTheFirstUnreservedPortToTheLast) {
    for (const std::int64_t port : {std::int64_t{1024}, std::int64_t{1025}, std::int64_t{50001}, std::int64_t{65535}})
        EXPECT_TRUE(port_in_range(port)) << port;
    // The large values would expose a cut to fewer bits: 70000 cut to 16 bits is 4464, which would
    // pass as a valid port.
    for (const std::int64_t port : {std::int64_t{-1024}, std::int64_t{0}, std::int64_t{80}, std::int64_t{1023},
                                    std::int64_t{65536}, std::int64_t{70000}, INT64_MAX, INT64_MIN})
        EXPECT_FALSE(port_in_range(port)) << port;
}

}  // namespace
}  // namespace drisk
