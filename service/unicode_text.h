#pragma once
// Small UTF-8 helpers over ICU; the rest of the service works on UTF-8 bytes.
#include <string>
#include <string_view>

namespace drisk {

// Decodes bytes as UTF-8, each maximal malformed subsequence becoming U+FFFD.
// Never fails; the result is valid UTF-8.
std::string decode_utf8_lossy(std::string_view bytes);

// Valid UTF-8 <-> code points.
std::u32string utf8_to_u32(std::string_view utf8);
std::string u32_to_utf8(std::u32string_view text);

// Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Strips Unicode white space from both ends.
std::u32string strip_unicode_space(std::u32string_view text);

}  // namespace drisk
