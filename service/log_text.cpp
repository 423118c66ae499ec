/*
 * Makes text fit for one log line in a single pass from the front. ASCII bytes are handled singly;
 * anything higher is decoded as UTF-8, then copied whole or escaped by code point.
 */
#include "service/log_text.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace drisk {
namespace {

bool hidden(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C;
}

}  // namespace

std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        if (c < 0x80) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += fmt::format("\\x{:02x}", c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            text.remove_prefix(1);
            continue;
        }
        std::int32_t len = 0;
        UChar32 cp = 0;
        // Advances len past the sequence and makes cp negative if it is malformed. Four bytes hold
        // the longest code point, and the cap keeps the length within int32.
        U8_NEXT(text.data(), len, static_cast<std::int32_t>(std::min<std::size_t>(text.size(), 4)), cp);
        if (cp < 0) {
            out += fmt::format("\\x{:02x}", c);  // not UTF-8: shown byte by byte
            // Only the lead byte is consumed, so what follows is examined afresh: E2 82 41 becomes
            // \xe2\x82A, keeping the A.
            len = 1;
        } else if (hidden(static_cast<char32_t>(cp))) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
            out.append(text.substr(0, static_cast<std::size_t>(len)));
        }
        text.remove_prefix(static_cast<std::size_t>(len));
    }
    return out;
}

}  // namespace drisk
