#pragma once
// `drisk-server --status` while a service runs: what the service itself
// says on its control socket, shown above what the files say.
#include "control/control_protocol.h"
#include "service/store/serving_lock.h"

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

// "Running as PID 4242 on port 48620 ..." and one line per backup under way
// (phone names escaped), ending with an empty line. `holder`: who serves the
// folder when no service answered, as its lock says.
std::string live_status_text(const std::optional<LiveStatus>& live, std::int64_t now,
                             const std::optional<FolderServer>& holder = std::nullopt);

// status_json's text with a "service" member: the live state, or null; and
// "served_by" when no service answered but the folder is served.
std::string with_live_status(const std::string& status_json_text, const std::optional<LiveStatus>& live,
                             const std::optional<FolderServer>& holder = std::nullopt);

}  // namespace drisk
