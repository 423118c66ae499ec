#pragma once
// Old copies in .previous-versions removed only when the user asks: by the
// time stamp in their names, never following a link, never touching
// anything outside the versions folder, keeping whatever it is unsure of.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

struct PruneResult {
    std::vector<std::pair<std::string, std::int64_t>> removed;  // path below the versions folder, size
    std::int64_t freed = 0;
    std::vector<std::pair<std::string, std::string>> kept;  // path, why it stays
    std::vector<std::string> failed;       // "path: reason"
};

// The time (seconds since 1970, local time as the name gives it) in a
// displaced copy's name: "a (2024-05-01 13-45-10).jpg", "a (…) 2.jpg".
std::optional<std::int64_t> version_time(const std::string& name);

// Removes (or with dry_run only lists) the copies older than `days` days at
// `now`. Throws std::runtime_error when the versions folder is a link or
// cannot be read; a missing one holds nothing.
PruneResult prune_versions(const std::filesystem::path& backup_dir, int days, bool dry_run, std::int64_t now);

// What the program prints of it.
std::string prune_report(const PruneResult& result, bool dry_run);

}  // namespace drisk
