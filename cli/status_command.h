#pragma once
// drisk-server --status [--json]: did every phone back up, is anything
// damaged, is every phone safe, and what the running service is doing;
// read while a server may be running, nothing written. Exit status: 0 all
// healthy, STATUS_PHONE_OVERDUE, STATUS_DISK_ATTENTION or STATUS_BOTH
// (health_report.h), EXIT_DAMAGE_FOUND when a stored file is damaged or
// missing.
#include "control/live_status.h"
#include "core/settings/settings.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace drisk {

// `live`: the service of this user, when one answered.
int run_status(const std::filesystem::path& backup_dir, const Settings& cfg, std::optional<LiveStatus> live,
               bool json, std::int64_t now);

}  // namespace drisk
