/*
 * Asks the running service for its version, state and backups over one control connection, and
 * turns the answers into what the status report needs. Both read_live_status overloads share one
 * routine and differ only in how they connect; service_now and serves_folder take their result as
 * it is, empty or not.
 */
#include "control/live_status.h"

#include "control/control_client.h"
#include "service/user_paths.h"

#include <functional>
#include <memory>

namespace drisk {

namespace {

std::optional<LiveStatus> live_status_of(const std::function<std::unique_ptr<ControlClient>()>& connect,
                                         std::string& problem) {
    try {
        const auto client = connect();
        if (!client) return std::nullopt;
        LiveStatus live;
        live.version = client->version();
        live.state = client->state();
        live.backups = client->backups();
        return live;
    } catch (const ControlError& e) {
        // An error in one of the three queries discards the others' answers too. A null client
        // leaves `problem` untouched, which tells "none runs" from "answers badly".
        problem = e.what();
        return std::nullopt;
    }
}

}  // namespace

std::optional<LiveStatus> read_live_status(std::string& problem) {
    return live_status_of([] { return ControlClient::connect(); }, problem);
}

std::optional<LiveStatus> read_live_status(const std::filesystem::path& socket, std::string& problem) {
    return live_status_of([&socket] { return ControlClient::connect(socket); }, problem);
}

std::optional<ServiceNow> service_now(const std::optional<LiveStatus>& live) {
    if (!live) return std::nullopt;
    ServiceNow s{.version = live->version,
                 .pid = live->state.pid,
                 .running = live->state.running,
                 .port = live->state.port,
                 .name = live->state.name,
                 .backup_dir = live->state.backup_dir,
                 .backups = {}};
    for (const auto& b : live->backups) s.backups.push_back({b.device, b.peer, b.started, b.files, b.bytes});
    return s;
}

bool serves_folder(const std::optional<LiveStatus>& live, const std::filesystem::path& backup_dir) {
    // Only the service's side is expanded here, so callers must pass backup_dir already absolute
    // and in the same form.
    return live && expand_and_absolute(live->state.backup_dir) == backup_dir;
}

}  // namespace drisk
