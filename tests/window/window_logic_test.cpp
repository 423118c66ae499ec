// The window's logic that needs no display: palette choice, font choice,
// settings values as shown, and the bounded helper-program run.
#include "window/desktop/captured_run.h"
#include "window/look/fonts.h"
#include "window/look/palettes.h"
#include "core/settings/settings.h"
#include "service/user_paths.h"
#include "window/window_model.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace drisk::window {
namespace {

// One row of the palette table: the theme as stored in the settings, whether the desktop is dark,
// and the name of the palette that must result.
struct Choice {
    const char* theme;
    bool system_dark;
    const char* palette;
};

class PaletteChoice : public ::testing::TestWithParam<Choice> {};

TEST_P(PaletteChoice, PicksByThemeAndDesktop) {
    const Choice& c = GetParam();
    EXPECT_EQ(choose_palette(c.theme, c.system_dark).name, c.palette);
}

// Only "system" follows the desktop. The last three rows pair an unrecognised theme with a dark
// desktop, so light has to come from the fallback; "Dark" among them shows that case matters.
INSTANTIATE_TEST_SUITE_P(Themes, PaletteChoice,
                         ::testing::Values(Choice{"system", true, "dark"}, Choice{"system", false, "light"},
                                           Choice{"light", true, "light"}, Choice{"dark", false, "dark"},
                                           Choice{"Dark", true, "light"}, Choice{"solarized", true, "light"},
                                           Choice{"", true, "light"}));

// The model the fields show: the folder always absolute, the name and port
// as typed, and into the settings only what can be used.
TEST(WindowModel, ReadsTheSettingsAndPutsBackOnlyWhatCanBeUsed) {
    Settings cfg = default_config();
    // Covers three steps at once: the tilde becomes the home folder, the "." part goes, and so
    // does the final slash, which would otherwise make the paths unequal.
    cfg["backup_dir"] = "~/Backups/./phones/";
    cfg["port"] = "5000";  // hand-edited as text
    cfg["name"] = "  Living room ";
    cfg["theme"] = "solarized";
    // A number instead of a boolean: any non-zero value reads as true, and put_into() later writes
    // a real boolean back.
    cfg["autostart"] = 1;
    WindowModel m = WindowModel::from(cfg);
    EXPECT_EQ(m.folder, home_dir() / "Backups" / "phones");
    EXPECT_EQ(m.port, "5000");
    EXPECT_EQ(m.port_number(), 5000);
    EXPECT_EQ(m.name, "  Living room ");
    EXPECT_EQ(m.trimmed_name(), "Living room");
    EXPECT_EQ(m.theme, "solarized");
    EXPECT_TRUE(m.autostart);

    struct Typed {
        const char* port;
        std::optional<std::int64_t> number;
    };
    // 70000 counts as a number although no TCP port is that high: the model only parses, so a
    // range check belongs to whoever uses the number. Surrounding spaces and a plus sign are
    // accepted, a fraction is not.
    for (const Typed& t : {Typed{" 4242 ", 4242}, Typed{"+1500", 1500}, Typed{"70000", 70000}, Typed{"abc", std::nullopt},
                           Typed{"", std::nullopt}, Typed{"12.5", std::nullopt}}) {
        m.port = t.port;
        EXPECT_EQ(m.port_number(), t.number) << t.port;
        // A fresh copy each round, so a port written by an earlier row cannot pass for this one's.
        // For "abc" the result must still be the text "5000", not a number.
        Settings out = cfg;
        m.name = "\t ";
        m.put_into(out);
        EXPECT_EQ(out["port"], t.number ? Settings(*t.number) : cfg["port"]) << t.port << ": kept unless a whole number";
        EXPECT_EQ(out["name"], host_name()) << "a blank name is saved as the host's";
        EXPECT_EQ(out["backup_dir"], m.folder.string());
        EXPECT_EQ(out["autostart"], true);
    }

    // No folder set: none shown, and the service's own reading of that.
    cfg["backup_dir"] = "";
    // An empty folder must stay empty in the model and on saving; only service_folder() turns it
    // into a path.
    m = WindowModel::from(cfg);
    EXPECT_TRUE(m.folder.empty());
    EXPECT_EQ(m.service_folder(), expand_and_absolute(""));
    Settings out = cfg;
    m.put_into(out);
    EXPECT_EQ(out["backup_dir"], "") << "saved as it was set";
}

TEST(Palette, LooksColoursUpByName) {
    EXPECT_EQ(DARK_PALETTE.colour("on_accent"), "#06201B");
    EXPECT_EQ(LIGHT_PALETTE.colour("bg"), "#EEF2F1");
    EXPECT_EQ(LIGHT_PALETTE.colour("surface"), "#FFFFFF");
    // An unknown name throws rather than returning some default colour, so a misspelt role shows
    // up at once.
    EXPECT_THROW(LIGHT_PALETTE.colour("background"), std::out_of_range);
}

TEST(Fonts, FirstPreferredFamilyThatIsInstalled) {
    const QString fallback = QStringLiteral("Fallback Sans");
    // "Ubuntu" wins from second place among the installed families, so their order does not
    // decide; the same holds for "Noto Sans Mono" below.
    EXPECT_EQ(first_installed(INTERFACE_FAMILIES, {"DejaVu Sans", "Ubuntu", "Noto Sans Mono"}, fallback), "Ubuntu");
    EXPECT_EQ(first_installed(INTERFACE_FAMILIES, {"Noto Sans Mono", "inter"}, fallback), fallback)
        << "names are compared exactly and case-sensitively";
    EXPECT_EQ(first_installed(FIXED_FAMILIES, {"DejaVu Sans Mono", "Noto Sans Mono"}, fallback), "Noto Sans Mono");
    EXPECT_EQ(first_installed(FIXED_FAMILIES, {}, fallback), fallback);
}

TEST(SettingsValues, ShownAsTextWhateverTheirType) {
    const Settings cfg = Settings::parse(R"({"port": 48620, "name": "Box", "code": null, "dir": [1],
        "on": true, "off": false, "zero": 0, "empty": "", "list": [], "text": "no"})");
    // Strings come out without quotes, null and missing keys as empty text, and a list as its
    // JSON.
    EXPECT_EQ(text_of(cfg, "port"), "48620");
    EXPECT_EQ(text_of(cfg, "name"), "Box");
    EXPECT_EQ(text_of(cfg, "code"), "");
    EXPECT_EQ(text_of(cfg, "dir"), "[1]");
    EXPECT_EQ(text_of(cfg, "missing"), "");
    // Text is true whenever it is not empty, so even "no" counts as true; zero, an empty list,
    // null and a missing key are false.
    for (const char* key : {"on", "port", "text", "dir"}) EXPECT_TRUE(truthy(cfg, key)) << key;
    for (const char* key : {"off", "zero", "empty", "list", "code", "missing"}) EXPECT_FALSE(truthy(cfg, key)) << key;
}

using namespace std::chrono_literals;

TEST(CapturedRun, KeepsStandardOutputWhateverTheExitStatus) {
    // The result must hold "out" despite exit status 3, and nothing of what went to standard
    // error.
    const auto out = run_captured({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "out\n");
}

TEST(CapturedRun, DrainsBothPipesSoABigOutputCannotStall) {
    // Each stream gets far more than a Linux pipe normally buffers (64 KiB). Standard error is
    // filled first, so a reader that waited for standard output alone would leave the program
    // blocked until the limit.
    const auto out =
        run_captured({"/bin/sh", "-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; echo"}, 10s);
    ASSERT_TRUE(out);
    // 300000 zero bytes plus the newline from echo; the zero bytes must not cut the string short.
    EXPECT_EQ(out->size(), 300001u);
}

TEST(CapturedRun, MissingProgramIsNoAnswer) {
    EXPECT_FALSE(run_captured({"drisk-no-such-program-anywhere"}, 5s));
}

// The state letter of a process in /proc, or 0 once it is gone.
char process_state(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // The program name stands in parentheses and may itself contain spaces or ")", so the last one
    // is the mark. In "123 (sleep) S 1" it is at index 10 and the state at 12.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST(CapturedRun, HangingProgramIsKilledWithWhatItStarted) {
    test::TempDir dir;
    const std::string pid_file = (dir / "pid").string();
    // The shell starts a 30 second sleep in the background, records its process id and waits for
    // it, so both are still running when the 500 ms limit ends.
    const auto out =
        run_captured({"/bin/sh", "-c", "/bin/sleep 30 & echo $! > '" + pid_file + "'; echo started; wait"}, 500ms);
    EXPECT_FALSE(out) << "a program still running at the limit gives no answer";

    const std::string pid = test::read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    // echo ended the id with a newline, which would make the /proc path name nothing and the
    // process look gone.
    const std::string bare = pid.substr(0, pid.find('\n'));
    // Bounded: the kill reaches the sleeping grandchild at once.
    char state = process_state(bare);
    // Allows up to 200 pauses of 10 ms, about 2 seconds. State Z is a process that is dead but not
    // yet collected by its parent, so it counts as killed.
    for (int i = 0; i < 200 && state != 0 && state != 'Z'; ++i) {
        std::this_thread::sleep_for(10ms);
        state = process_state(bare);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << "state " << state;
}

}  // namespace
}  // namespace drisk::window
