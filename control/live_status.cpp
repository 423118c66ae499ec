#include "control/live_status.h"

#include "core/status/backup_status.h"
#include "service/byte_text.h"
#include "control/control_client.h"
#include "service/count_text.h"
#include "service/log_text.h"

#include <fmt/format.h>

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

std::string live_status_text(const std::optional<LiveStatus>& live, std::int64_t now,
                             const std::optional<FolderServer>& holder) {
    if (!live && holder) {
        return fmt::format("The backup folder is served by {}, whose control socket this session does not "
                           "reach.\n\n",
                           holder_text(*holder));
    }
    if (!live) return "The service is not running.\n\n";
    const auto& s = live->state;
    std::string out = fmt::format("The service runs as PID {}{} on port {} as \"{}\".\n", s.pid,
                                  s.running ? "" : " (its server is stopped)", s.port, log_text(s.name));
    if (live->backups.empty()) out += "No backup in progress.\n";
    for (const auto& b : live->backups) {
        out += fmt::format("Backing up now: {} from {}, started {}: {}, {} so far.\n", log_text(b.device),
                           log_text(b.peer), time_ago(b.started, now),
                           count_text(b.files, "file", "files"), byte_count_text(b.bytes));
    }
    return out + "\n";
}

std::string with_live_status(const std::string& status_json_text, const std::optional<LiveStatus>& live,
                             const std::optional<FolderServer>& holder) {
    auto doc = nlohmann::ordered_json::parse(status_json_text);
    if (!live) {
        doc["service"] = nullptr;
        if (holder) {
            doc["served_by"] = {{"pid", holder->pid > 0 ? nlohmann::ordered_json(holder->pid) : nullptr},
                                {"user", holder->user},
                                {"host", holder->host}};
        }
    } else {
        nlohmann::ordered_json backups = nlohmann::ordered_json::array();
        for (const auto& b : live->backups) backups.push_back(nlohmann::ordered_json::parse(to_json(b).dump()));
        doc["service"] = {{"pid", live->state.pid},         {"version", live->version},
                          {"running", live->state.running}, {"port", live->state.port},
                          {"name", live->state.name},       {"backup_dir", live->state.backup_dir},
                          {"backups_in_progress", backups}};
    }
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace drisk
