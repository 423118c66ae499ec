/*
 * Checks the wording of counts, durations and local times, mainly at the edges: singular against
 * plural, the switch from one pair of units to the next, and moments too far away for a calendar
 * date.
 */
#include "service/count_text.h"
#include "service/local_time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace drisk {
namespace {

TEST(CountText, OneTakesTheSingularEveryOtherCountThePlural) {
    EXPECT_EQ(count_text(1, "file", "files"), "1 file");
    EXPECT_EQ(count_text(0, "file", "files"), "0 files");
    EXPECT_EQ(count_text(2, "old copy", "old copies"), "2 old copies");
    EXPECT_EQ(file_count_text(1, 1536), "1 file, 1.5 KB");
}

// Negative durations show as zero. Hours are the largest unit, and seconds are dropped beside
// them: 360061 s is 100 h, 1 min and 1 s, shown as "100 h 1 min".
TEST(DurationText, EachRangeKeepsItsTwoUnits) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {{-5, "0 s"},          {59, "59 s"},        {60, "1 min 0 s"},
                 {3599, "59 min 59 s"}, {3600, "1 h 0 min"}, {100 * 3600 + 61, "100 h 1 min"}};
    for (const auto& c : cases) EXPECT_EQ(duration_text(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
}

TEST(LocalTime, AMomentTheCalendarCannotHoldIsShownAsItsSeconds) {
    // Mid-year, so that no time zone moves it into another month.
    EXPECT_EQ(local_time(47174400 + 15 * 86400, "%Y-%m"), "1971-07");
    // This many seconds is some 292 billion years, more than the int year of a broken-down time
    // can hold.
    EXPECT_EQ(local_time(INT64_MAX, "%Y-%m-%d %H:%M"), "@9223372036854775807");
    EXPECT_EQ(local_time(INT64_MIN, "%Y-%m-%d %H:%M"), "@-9223372036854775808");
}

}  // namespace
}  // namespace drisk
