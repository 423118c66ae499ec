#pragma once
// The thinning of old copies that the settings turn on, as the running
// service applies it once a day and `--prune-versions settings` by hand:
// what was removed is appended to a list in the state folder, and one line
// sums it up.
#include "core/settings/health_settings.h"
#include "core/retention/prune_versions.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace drisk {

// The list of removed old copies of a backup folder, in the state folder.
std::filesystem::path removed_versions_path(const std::filesystem::path& backup_dir);

// Appends the removed copies to that list (a time, the path escaped, the
// size per line). Throws std::runtime_error with the system's text.
void record_removed(const std::filesystem::path& backup_dir, const PruneResult& result, std::int64_t now);

// "Old copies thinned: 12 removed, 340.0 MB freed (list in ...)." when
// anything went or failed; empty when nothing did.
std::string retention_summary(const std::filesystem::path& backup_dir, const PruneResult& result);

// Thins the folder's old copies as `settings` say (nothing when thinning and
// the cap are off, or the folder is not in use) and records what went;
// returns the summary line. Failures are in the line, never thrown. What
// went is forgotten through `forget` (see thin_versions).
std::string apply_retention(const std::filesystem::path& backup_dir, const HealthSettings& settings, std::int64_t now,
                            const ForgetRemoved& forget = {});

}  // namespace drisk
