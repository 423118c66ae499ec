#pragma once
// drisk-server --phone-limit NAME=DAYS|auto|off: a phone's own limit before
// it counts as overdue, the worked-out one again, or not watched until its
// next backup; written into the phone's record in the backup folder. Exit
// status 0 when set, 1 when no phone of that name has backed up there.
#include "cli/command_line.h"

#include <filesystem>

namespace drisk {

int run_phone_limit(const Options::PhoneLimit& limit, const std::filesystem::path& backup_dir);

}  // namespace drisk
