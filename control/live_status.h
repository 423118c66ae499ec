#pragma once
// What the service of this user says of itself on its control socket:
// `--status` shows it above what the files say, and the one-off commands
// ask it whether it fills their folder.
#include "control/control_protocol.h"
#include "core/status/status_report.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

struct LiveStatus {
    std::string version;
    ServiceState state;
    std::vector<BackupInProgress> backups;
};

// The service of this user, when one answers; empty when none runs. A
// service that answers badly is said in `problem` (and treated as none).
std::optional<LiveStatus> read_live_status(std::string& problem);
// The same at one socket: the place a folder's lock names.
std::optional<LiveStatus> read_live_status(const std::filesystem::path& socket, std::string& problem);

// The service's part of `--status` (see status_report.h).
std::optional<ServiceNow> service_now(const std::optional<LiveStatus>& live);

// Whether the service that answered fills `backup_dir`: a one-off command
// on that folder then goes through it (its store, its locks, its index)
// rather than beside it.
bool serves_folder(const std::optional<LiveStatus>& live, const std::filesystem::path& backup_dir);

}  // namespace drisk
