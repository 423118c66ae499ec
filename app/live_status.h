#pragma once
// `drisk-server --status` while a service runs: what the service itself
// says on its control socket, shown above what the files say.
#include "control_protocol.h"

#include <cstdint>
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

// "Running as PID 4242 on port 48620 ..." and one line per backup under way
// (phone names escaped), ending with an empty line.
std::string live_status_text(const std::optional<LiveStatus>& live, std::int64_t now);

// status_json's text with a "service" member: the live state, or null.
std::string with_live_status(const std::string& status_json_text, const std::optional<LiveStatus>& live);

}  // namespace drisk
