#pragma once
// drisk-server --prune-versions DAYS|settings [--dry-run]: old copies
// removed by age, or thinned as the settings say (the list of what went
// kept in the state folder). The digest index forgets what went: through
// the running service when it fills this folder (its index, never a second
// writer beside it), else the folder's own. Exit status 0 when done (or
// nothing to do), 1 when a copy could not be removed or the folder is not
// usable.
#include "cli/command_line.h"
#include "core/settings/settings.h"

#include <cstdint>
#include <filesystem>

namespace drisk {

int run_prune(const Options& opts, const Settings& cfg, const std::filesystem::path& backup_dir, bool through_service,
              std::int64_t now);

}  // namespace drisk
