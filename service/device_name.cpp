/*
 * Cleans a phone's device name by working on code points, so the length limit cannot split a
 * character.
 */
#include "service/device_name.h"

#include "service/unicode_text.h"

namespace drisk {
namespace {

constexpr size_t MAX_NAME_CODE_POINTS = 64;

std::u32string strip_leading_dots_and_blanks(std::u32string_view s) {
    size_t b = 0;
    while (b < s.size() && (s[b] == U'.' || s[b] == U' ')) ++b;
    return std::u32string(s.substr(b));
}

}  // namespace

std::optional<std::string> clean_device_name(std::string_view utf8_name) {
    std::u32string name = utf8_to_u32(utf8_name);
    for (char32_t& c : name) {
        if (c == U'/' || c == U'\\' || c < 32) c = U'_';
    }
    name = strip_unicode_space(name);
    // One pass may uncover a new dot: in ". ", a no-break space, ".x", stripping the space leaves
    // ".x", so the loop runs again and yields "x".
    do {
        name = strip_leading_dots_and_blanks(name);
        name = strip_unicode_space(std::u32string_view(name).substr(0, MAX_NAME_CODE_POINTS));
    } while (!name.empty() && name.front() == U'.');
    if (name.empty()) return std::nullopt;
    return u32_to_utf8(name);
}

}  // namespace drisk
