#pragma once
// `drisk-server --versions` and `--restore`: the faces of file_copies.h and
// restore.h on the command line.
#include "command_line.h"

#include <filesystem>

namespace drisk {

// Exit statuses: 0 done; 1 nothing listed or restored (no such file, the
// target refused or unusable, the backup folder unreadable); 3 a restore
// that left some files out (each said on standard error).
inline constexpr int EXIT_PARTLY_RESTORED = 3;

int run_versions(const Options& opts, const std::filesystem::path& backup_dir);
int run_restore(const Options& opts, const std::filesystem::path& backup_dir);

}  // namespace drisk
