/*
 * Checks that log_text turns control characters, line separators, direction marks and invalid
 * bytes into visible escapes, and leaves ordinary UTF-8 text alone.
 */
#include "service/log_text.h"

#include <gtest/gtest.h>

namespace drisk {
namespace {

TEST(LogText, ShowsWhatCouldForgeOrDisturbALineAsEscapes) {
    struct Case {
        std::string in;
        std::string shown;
    };
    // A backslash in the input is not doubled, so the shown text can't be decoded back with
    // certainty. The length 5 keeps the NUL byte inside the string.
    const std::vector<Case> cases = {
        {"Photos/a.jpg", "Photos/a.jpg"},
        {"a\nServer stopped.", "a\\nServer stopped."},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"c1\xc2\x85", "c1\\u0085"},           // NEL
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
        {"\xe2\x80\xae" "gpj.exe", "\\u202egpj.exe"},  // right-to-left override
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},  // isolates
        {"caf\xc3\xa9 \xf0\x9f\x93\xb7 back\\slash", "caf\xc3\xa9 \xf0\x9f\x93\xb7 back\\slash"},
        {"bad\xff", "bad\\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_text(c.in), c.shown) << c.shown;
}

}  // namespace
}  // namespace drisk
