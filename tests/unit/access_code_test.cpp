/*
 * Checks codes from new_access_code for shape, repeats and coverage of the alphabet, and
 * normalize_code against a table. The random checks draw enough codes that a sound generator fails
 * them only with negligible probability.
 */
#include "service/access_code.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace drisk {
namespace {

TEST(AccessCode, NewCodesHaveThreeGroupsFromTheAlphabet) {
    const std::regex shape("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string code = new_access_code();
        EXPECT_TRUE(std::regex_match(code, shape)) << code;
        seen.insert(code);
    }
    // The shape allows 32 characters in 12 places, about 2^60 codes, so a repeat among 200 points
    // to a generator that repeats itself.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(AccessCode, NewCodesUseTheWholeAlphabet) {
    std::set<char> used;
    for (int i = 0; i < 400; ++i) {
        for (char c : new_access_code()) used.insert(c);
    }
    used.erase('-');
    // 400 codes give 4800 characters, about 150 for each of 32, so one that never turns up is not
    // bad luck. The dash is a separator and has to go before the sizes are compared.
    EXPECT_EQ(used.size(), CODE_ALPHABET.size());
}

struct NormalizeCase {
    const char* input;
    const char* expected;
};

class NormalizeCode : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeCode, Table) { EXPECT_EQ(normalize_code(GetParam().input), GetParam().expected); }

// The "stra" literal is split because a hex escape takes every hex digit that follows, and the "e"
// would become part of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeCode,
    ::testing::Values(NormalizeCase{"ABCD-EFGH-JKMN", "ABCDEFGHJKMN"}, NormalizeCase{"abcd-efgh-jkmn", "ABCDEFGHJKMN"},
                      NormalizeCase{"abcd efgh\tjkmn", "ABCDEFGHJKMN"}, NormalizeCase{" a.b_c/d ", "ABCD"},
                      NormalizeCase{"stra\xC3\x9F" "e", "STRASSE"},                // full mapping: ß -> SS
                      NormalizeCase{"\xCE\xB1\xCE\xB2\xCE\xB3", "\xCE\x91\xCE\x92\xCE\x93"},  // Greek αβγ -> ΑΒΓ
                      NormalizeCase{"\xE4\xB8\x83-\xE2\x85\xA7", "\xE4\xB8\x83\xE2\x85\xA7"},  // 七 (Lo) Ⅷ (Nl)
                      NormalizeCase{"\xC2\xBD", "\xC2\xBD"},                        // ½ is No
                      NormalizeCase{"\xEF\xAC\x81", "FI"},                          // ﬁ ligature
                      NormalizeCase{"", ""}, NormalizeCase{"--- ---", ""}));

}  // namespace
}  // namespace drisk
