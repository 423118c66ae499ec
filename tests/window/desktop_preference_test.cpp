// The desktop's light/dark preference against fake gsettings programs on
// PATH, GTK_THEME and kdeglobals files in a temporary home folder.
#include "window/desktop/desktop_preference.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace drisk::window {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // The old value is copied into a string before the change, since setenv may invalidate the
    // pointer that getenv returned. The name is kept as a bare pointer, so it must outlive the
    // object; the literals used here do.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that was not set before is removed again rather than left empty, because programs
    // can tell the two apart.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would put the old value back a second time, perhaps after a later change.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// What the fake gsettings does for one key: a shell command.
constexpr const char* SAY_PREFER_DARK = "printf \"'prefer-dark'\\n\"";
// The inner single quotes are part of the output, as gsettings prints string values: the reader
// gets 'prefer-light' with its quotes.
constexpr const char* SAY_PREFER_LIGHT = "printf \"'prefer-light'\\n\"";
constexpr const char* SAY_DEFAULT = "printf \"'default'\\n\"";
constexpr const char* SAY_ADWAITA_DARK = "printf \"'Adwaita-dark'\\n\"";
constexpr const char* SAY_ADWAITA = "printf \"'Adwaita'\\n\"";
// The full path is needed because PATH holds only the fake's folder during the test. With exec the
// sleep takes over the shell's process, so ending that process leaves no sleep behind.
constexpr const char* HANG = "exec /bin/sleep 30";

// One row of the table: what each source says, then the expected answer.
struct Desktop {
    const char* name;
    // nullopt: no gsettings program at all.
    std::optional<std::string> color_scheme;
    // Used only when color_scheme is set, since both answers live in the same script. With nullopt
    // the script runs "true", which prints nothing.
    std::optional<std::string> gtk_theme_query;
    std::optional<std::string> gtk_theme_env;
    std::optional<std::string> kdeglobals;
    bool dark;
    // Whether the second query must have been made; checked only when the fake program exists.
    bool gtk_theme_queried;
};

void PrintTo(const Desktop& d, std::ostream* os) { *os << d.name; }

class DesktopPreference : public ::testing::TestWithParam<Desktop> {
protected:
    test::TempDir dir;

    // Installs the fake gsettings (if any) and the kdeglobals file (if any);
    // returns the folder to put on PATH.
    fs::path set_up(const Desktop& d) {
        // Created even when no script goes in, so that PATH then names an empty folder and a
        // gsettings installed on the machine is not found.
        const fs::path bin = dir / "bin";
        fs::create_directories(bin);
        fs::create_directories(dir / "home");
        if (d.color_scheme) {
            // The script is called as "gsettings get SCHEMA KEY", so $3 is the key. It is appended
            // to the calls file before the answer runs, which records a query even if its answer
            // hangs or fails.
            const std::string script = "#!/bin/sh\necho \"$3\" >> '" + (dir / "calls").string() +
                                       "'\ncase \"$3\" in\n  color-scheme) " + *d.color_scheme +
                                       " ;;\n  gtk-theme) " + d.gtk_theme_query.value_or("true") + " ;;\nesac\n";
            test::write_file(bin / "gsettings", script);
            ::chmod((bin / "gsettings").c_str(), 0755);
        }
        if (d.kdeglobals) test::write_file(dir / "home" / ".config" / "kdeglobals", *d.kdeglobals);
        return bin;
    }
};

TEST_P(DesktopPreference, AnswersFromTheFirstSourceThatDecides) {
    const Desktop& d = GetParam();
    const fs::path bin = set_up(d);
    ScopedEnv path("PATH", bin.string());
    ScopedEnv home("HOME", (dir / "home").string());
    // Nothing is ever written to this folder, so a dark answer from kdeglobals can only have come
    // from .config under HOME.
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "elsewhere").string());  // kdeglobals does not follow it
    // For nullopt this removes the variable, so the tester's own theme cannot decide the case.
    ScopedEnv gtk("GTK_THEME", d.gtk_theme_env);

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(system_prefers_dark(), d.dark);
    // Only a bound against a hang: two queries of at most 2 s each.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));

    // Without the fake program nothing writes the calls file, so there is nothing to read.
    if (d.color_scheme) {
        const std::string calls = test::read_file(dir / "calls");
        EXPECT_NE(calls.find("color-scheme"), std::string::npos);
        // Compares both ways: a query that should have been skipped fails the test just as a
        // missing one does.
        EXPECT_EQ(calls.find("gtk-theme") != std::string::npos, d.gtk_theme_queried) << calls;
    }
}

// Each row lets one source decide or fall through. With 'default' the scheme settles nothing, so
// gtk-theme is asked and 'Adwaita-dark' gives dark. With 'prefer-light' the search ends at once,
// although all later sources say dark. In the hanging row both queries run out of time, about 4 s
// in all and well under the bound of 10 s, and GTK_THEME decides. The row names become test names,
// so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Desktops, DesktopPreference,
    ::testing::Values(
        Desktop{"color_scheme_dark_settles_it", SAY_PREFER_DARK, SAY_ADWAITA, std::nullopt, std::nullopt, true, false},
        Desktop{"color_scheme_light_beats_every_later_source", SAY_PREFER_LIGHT, SAY_ADWAITA_DARK,
                "Adwaita:dark", "[General]\nColorScheme=BreezeDark\n", false, false},
        Desktop{"default_scheme_then_dark_gtk_theme", SAY_DEFAULT, SAY_ADWAITA_DARK, std::nullopt, std::nullopt,
                true, true},
        Desktop{"upper_case_output_is_lowered", "printf \"'PREFER-DARK'\\n\"", SAY_ADWAITA, std::nullopt,
                std::nullopt, true, false},
        Desktop{"exit_status_does_not_matter", "printf \"'prefer-dark'\\n\"; exit 3", SAY_ADWAITA, std::nullopt,
                std::nullopt, true, false},
        Desktop{"error_output_is_thrown_away", "echo prefer-dark >&2", SAY_ADWAITA, std::nullopt, std::nullopt,
                false, true},
        Desktop{"output_that_is_not_text_counts_as_empty", "printf '\\377 prefer-dark\\n'", "printf '\\377 dark'",
                std::nullopt, std::nullopt, false, true},
        Desktop{"hanging_gsettings_gives_up_and_goes_on", HANG, HANG, "Adwaita-dark", std::nullopt, true, true},
        Desktop{"no_gsettings_and_gtk_theme_in_capitals", std::nullopt, std::nullopt, "Adwaita:Dark", std::nullopt,
                true, false},
        Desktop{"kdeglobals_dark_scheme", std::nullopt, std::nullopt, std::nullopt,
                "[General]\nColorScheme=BreezeDark\n", true, false},
        Desktop{"kdeglobals_key_after_a_blank_does_not_count", std::nullopt, std::nullopt, std::nullopt,
                " ColorScheme=BreezeDark\n", false, false},
        Desktop{"kdeglobals_key_in_lower_case_does_not_count", std::nullopt, std::nullopt, std::nullopt,
                "colorscheme=BreezeDark\n", false, false},
        Desktop{"kdeglobals_later_line_decides", std::nullopt, std::nullopt, std::nullopt,
                "ColorScheme=Breeze\nName=x\nColorScheme=BreezeDark\n", true, false},
        Desktop{"kdeglobals_with_windows_line_ends", std::nullopt, std::nullopt, std::nullopt,
                "[General]\r\nColorScheme=BreezeDark\r\n", true, false},
        Desktop{"kdeglobals_not_utf8_says_nothing", std::nullopt, std::nullopt, std::nullopt,
                "ColorScheme=BreezeDark\n\xff\xfe\n", false, false},
        Desktop{"nothing_anywhere_is_light", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false},
        Desktop{"light_gtk_theme_and_scheme_default", SAY_DEFAULT, SAY_ADWAITA, "Adwaita", std::nullopt, false,
                true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace drisk::window
