#pragma once
// Moments shown in the computer's own time zone.
#include <cstdint>
#include <string>

namespace drisk {

// Seconds since 1970 in local time, written by strftime's `format`
// ("%Y-%m-%d %H:%M"); "@<seconds>" for a moment the calendar cannot hold,
// such as a phone's file time far outside any real year.
// The compiler checks each caller's format as it checks strftime's.
std::string local_time(std::int64_t seconds, const char* format) __attribute__((format(strftime, 2, 0)));

}  // namespace drisk
