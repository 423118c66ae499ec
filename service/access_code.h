#pragma once
#include <string>
#include <string_view>

namespace drisk {

inline constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Twelve characters drawn uniformly from CODE_ALPHABET, as XXXX-XXXX-XXXX.
std::string new_access_code();

// Upper-cases with full Unicode case mapping and keeps only letters (Lu, Ll,
// Lt, Lm, Lo) and numbers (Nd, Nl, No), so "abcd efgh-jkmn" keys like
// "ABCD-EFGH-JKMN". Input is UTF-8; malformed bytes become U+FFFD and drop out.
std::string normalize_code(std::string_view code);

}  // namespace drisk
