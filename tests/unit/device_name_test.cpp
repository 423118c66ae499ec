#include "service/device_name.h"

#include <gtest/gtest.h>

#include <optional>

namespace drisk {
namespace {

struct NameCase {
    std::string raw;
    std::optional<std::string> cleaned;  // none: no usable name
};

class DeviceName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceName, Table) {
    const auto got = clean_device_name(GetParam().raw);
    EXPECT_EQ(got, GetParam().cleaned);
}

const std::string NBSP = "\xC2\xA0";
const std::string E_ACUTE = "\xC3\xA9";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceName,
    ::testing::Values(
        NameCase{"Pixel 7", "Pixel 7"}, NameCase{"a/b\\c", "a_b_c"}, NameCase{std::string("a\0b\x1F" "c", 5), "a_b_c"},
        NameCase{"\tPixel\n", "_Pixel_"},  // control characters are replaced before stripping
        NameCase{"  " + NBSP + "Pixel" + NBSP + "\xE2\x80\x83", "Pixel"},  // Unicode white space, U+2003
        NameCase{"..hidden", "hidden"}, NameCase{". .name", "name"}, NameCase{"../../etc", "_.._etc"},
        NameCase{". " + NBSP + "..", std::nullopt}, NameCase{". " + NBSP + "..x", "x"}, NameCase{"....", std::nullopt},
        NameCase{". . .  ", std::nullopt}, NameCase{"", std::nullopt}, NameCase{NBSP + "\xE3\x80\x80", std::nullopt},
        NameCase{repeat("a", 100), repeat("a", 64)},
        NameCase{repeat(E_ACUTE, 100), repeat(E_ACUTE, 64)},  // code points, not bytes
        NameCase{repeat("a", 63) + "  b", repeat("a", 63)},   // blanks at the cut are stripped
        NameCase{"." + repeat(" ", 62) + ". x", "x"},                // a dot after the cut: cleaned again
        NameCase{"x" + repeat(".", 70), ("x" + repeat(".", 63))}, NameCase{"CON", "CON"},
        NameCase{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}));

}  // namespace
}  // namespace drisk
