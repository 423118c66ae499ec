/*
 * Runs byte_count_text over a table of sizes: whole bytes below 1024, then one decimal in units
 * that grow by 1024. The cases sit on the unit boundaries, on rounding ties and at the largest
 * 64-bit value.
 */
#include "service/byte_text.h"

#include <gtest/gtest.h>

namespace drisk {
namespace {

struct BytesCase {
    std::int64_t bytes;
    const char* text;
};

class ByteText : public ::testing::TestWithParam<BytesCase> {};

TEST_P(ByteText, Table) { EXPECT_EQ(byte_count_text(GetParam().bytes), GetParam().text) << GetParam().bytes; }

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = KiB * KiB;
constexpr std::int64_t GiB = MiB * KiB;
constexpr std::int64_t TiB = GiB * KiB;

// The unit is settled before rounding: MiB - 1 is 1023.999 KB, which rounds to "1024.0 KB" and
// does not move up to MB. TB is the last unit, so larger sizes just get more digits; INT64_MAX is
// one byte short of 2^63, and 2^63 / 2^40 = 8388608.
INSTANTIATE_TEST_SUITE_P(Cases, ByteText,
                         ::testing::Values(BytesCase{0, "0 B"}, BytesCase{1, "1 B"}, BytesCase{512, "512 B"},
                                           BytesCase{1023, "1023 B"}, BytesCase{1024, "1.0 KB"},
                                           BytesCase{1536, "1.5 KB"}, BytesCase{MiB - 1, "1024.0 KB"},
                                           BytesCase{MiB, "1.0 MB"}, BytesCase{5 * GiB / 2, "2.5 GB"},
                                           BytesCase{TiB, "1.0 TB"}, BytesCase{1024 * TiB, "1024.0 TB"},
                                           BytesCase{3000 * TiB + 700 * GiB, "3000.7 TB"},
                                           BytesCase{INT64_MAX, "8388608.0 TB"},
                                           // Exact ties round to the even digit.
                                           BytesCase{1280, "1.2 KB"}, BytesCase{1792, "1.8 KB"},
                                           BytesCase{MiB + MiB / 4, "1.2 MB"},
                                           // 1126 / 1024 = 1.099609375: below the tie, rounds down.
                                           BytesCase{1126, "1.1 KB"}, BytesCase{1075, "1.0 KB"}));

}  // namespace
}  // namespace drisk
