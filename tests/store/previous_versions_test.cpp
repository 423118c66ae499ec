/*
 * Checks how a replaced file's old copy gets its name: a table of file names goes through
 * version_name, and fixed instants go through version_stamp under two time zones. The table passes
 * its stamp as plain text, so only the second test depends on the zone, which it sets for the
 * whole process and unsets at its end.
 */
#include "service/store/previous_versions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace drisk {
namespace {

struct NameCase {
    const char* name;
    int n;
    const char* expected;
};

class VersionName : public ::testing::TestWithParam<NameCase> {};

TEST_P(VersionName, Table) {
    EXPECT_EQ(version_name(GetParam().name, "2024-05-01 13-45-10", GetParam().n), GetParam().expected);
}

// The stamp goes before the last dot unless only dots precede it: .a.b splits at its second dot,
// while ..hidden takes the stamp at its end. A number follows from 2 on.
INSTANTIATE_TEST_SUITE_P(Cases, VersionName,
                         ::testing::Values(NameCase{"a.jpg", 1, "a (2024-05-01 13-45-10).jpg"},
                                           NameCase{"a.jpg", 2, "a (2024-05-01 13-45-10) 2.jpg"},
                                           NameCase{"a.jpg", 3, "a (2024-05-01 13-45-10) 3.jpg"},
                                           NameCase{"archive.tar.gz", 1, "archive.tar (2024-05-01 13-45-10).gz"},
                                           NameCase{".nomedia", 1, ".nomedia (2024-05-01 13-45-10)"},
                                           NameCase{"..hidden", 1, "..hidden (2024-05-01 13-45-10)"},
                                           NameCase{".a.b", 1, ".a (2024-05-01 13-45-10).b"},
                                           NameCase{"trailing.", 1, "trailing (2024-05-01 13-45-10)."},
                                           NameCase{"README", 2, "README (2024-05-01 13-45-10) 2"}));

TEST(VersionStamp, LocalTimeAndYearsWithoutACalendarForm) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(version_stamp(1714571110), "2024-05-01 13-45-10");
    EXPECT_EQ(version_stamp(0), "1970-01-01 00-00-00");
    EXPECT_FALSE(version_stamp(static_cast<std::time_t>(400000000000LL)).has_value());  // year 14645
    // Early years keep four digits, so that the name reads back.
    EXPECT_EQ(version_stamp(static_cast<std::time_t>(-46375632000LL)), "0500-06-01 00-00-00");
    EXPECT_EQ(version_stamp(static_cast<std::time_t>(-62135596800LL)), "0001-01-01 00-00-00");
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // no tzdata needed
    ::tzset();
    // The instant that gave 13-45-10 above: on 1 May this zone's summer time, UTC+2, is in force.
    EXPECT_EQ(version_stamp(1714571110), "2024-05-01 15-45-10");
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace drisk
