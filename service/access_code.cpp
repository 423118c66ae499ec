/*
 * Makes access codes and reduces typed ones to upper-case letters and numbers, so that spellings
 * that differ only in case, spaces or hyphens come out equal.
 */
#include "service/access_code.h"

#include "service/crypto.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace drisk {

std::string new_access_code() {
    // 256 is a multiple of 32, so the low five bits of a random byte are uniform.
    static_assert(CODE_ALPHABET.size() == 32);
    const std::string raw = random_bytes(12);
    std::string code;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (i > 0 && i % 4 == 0) code.push_back('-');
        // Byte 75, for instance, gives 75 & 31 = 11, the letter M.
        code.push_back(CODE_ALPHABET[static_cast<unsigned char>(raw[i]) & 31U]);
    }
    return code;
}

std::string normalize_code(std::string_view code) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(code.data(), static_cast<int32_t>(code.size())));
    text.toUpper(icu::Locale::getRoot());  // full mapping: "ß" becomes "SS"
    icu::UnicodeString kept;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        // A character beyond U+FFFF takes two UTF-16 units; stepping by one would read it, and
        // keep it, twice.
        i += U16_LENGTH(c);
        switch (u_charType(c)) {
            case U_UPPERCASE_LETTER:
            case U_LOWERCASE_LETTER:
            case U_TITLECASE_LETTER:
            case U_MODIFIER_LETTER:
            case U_OTHER_LETTER:
            case U_DECIMAL_DIGIT_NUMBER:
            case U_LETTER_NUMBER:
            case U_OTHER_NUMBER:
                kept.append(c);
                break;
            default:
                break;
        }
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

}  // namespace drisk
