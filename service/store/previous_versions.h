#pragma once
// Naming of displaced copies in the versions folder.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace drisk {

// "2024-05-01 13-45-10" in local time, always 19 characters (the year 500 is
// "0500"); no value when the year is outside 1 to 9999.
std::optional<std::string> version_stamp(std::time_t when);

// The n-th candidate name for a displaced copy of `name` (n = 1 is the first):
// "a (stamp).jpg", then "a (stamp) 2.jpg", "a (stamp) 3.jpg", ...
// Leading dots do not start an extension (".nomedia" is all stem).
std::string version_name(std::string_view name, std::string_view stamp, int n);

// A displaced copy's name read back the way the store builds it: the stem,
// " (", the 19-character stamp, ")", " n" for n >= 2, then the extension,
// which runs from the last dot of the original name. So the stamp is the one
// in the stem's place, whatever stamp-like text the original name holds.
struct VersionName {
    std::string original;  // the file's name before it was moved aside
    std::string stamp;     // "2024-05-01 13-45-10": its modification time then
    int n = 1;
};
std::optional<VersionName> parse_version_name(std::string_view name);

}  // namespace drisk
