#pragma once
// `drisk-server --versions` and `--restore`: the faces of file_copies.h and
// restore.h on the command line.
#include "cli/command_line.h"
#include "control/control_client.h"

#include <filesystem>
#include <memory>

namespace drisk {

// Exit statuses: 0 done; 1 nothing listed or restored (no such file, the
// target refused or unusable, the backup folder unreadable); 3 a restore
// that left some files out (each said on standard error).
inline constexpr int EXIT_PARTLY_RESTORED = 3;

// With `through_service`, the service of this user that fills `backup_dir`
// lists or restores (reading its folder as it can); without one, or when it
// does not answer, this process does, the same way.
int run_versions(const Options& opts, const std::filesystem::path& backup_dir, bool through_service);
int run_restore(const Options& opts, const std::filesystem::path& backup_dir, bool through_service);

// The service of this user when `wanted` and it answers; else null, said on
// standard error when one was there but did not answer.
std::unique_ptr<ControlClient> service_client(bool wanted);

}  // namespace drisk
