/*
 * Converts between UTF-8 bytes and code points, and trims white space on code points, so trimming
 * UTF-8 text takes utf8_to_u32, strip_unicode_space and u32_to_utf8 in turn. Malformed input
 * becomes U+FFFD instead of an error, and no state is kept between calls.
 */
#include "service/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace drisk {

std::string decode_utf8_lossy(std::string_view bytes) {
    // ICU substitutes U+FFFD per maximal subpart, the Unicode-recommended practice.
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    std::string out;
    // Only a starting size: a single malformed byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    text.toUTF8String(out);
    return out;
}

std::u32string utf8_to_u32(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto len = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < len) {
        UChar32 c;
        // Moves i past the sequence it read and sets c negative if that was malformed, so the
        // bytes 61 FF give U+0061, U+FFFD.
        U8_NEXT(s, i, len, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string u32_to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        uint8_t buf[U8_MAX_LENGTH];
        int32_t n = 0;
        UBool error = false;
        // Sets error for surrogates and values above U+10FFFF, which have no UTF-8 form.
        U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
        if (error) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::u32string strip_unicode_space(std::u32string_view text) {
    // The kept range is [b, e): " a " ends with b = 1, e = 2, and all-space text with b == e,
    // giving an empty string.
    size_t b = 0;
    size_t e = text.size();
    while (b < e && is_unicode_space(text[b])) ++b;
    while (e > b && is_unicode_space(text[e - 1])) --e;
    return std::u32string(text.substr(b, e - b));
}

}  // namespace drisk
