#include "cli/status_command.h"

#include "core/status/status_report.h"

#include <iostream>
#include <string>

namespace drisk {
namespace fs = std::filesystem;

int run_status(const fs::path& dir, const Settings& cfg, std::optional<LiveStatus> live, bool json, std::int64_t now) {
    // A service of another session (another runtime folder) is found
    // through the folder it serves; what it names there is checked like
    // any socket before a word of it is believed.
    std::optional<FolderServer> holder;
    if (!live) holder = folder_server(dir);
    if (holder && holder->contact.starts_with('/')) {
        std::string via_folder;
        live = read_live_status(fs::path(holder->contact), via_folder);
        if (!via_folder.empty()) std::cerr << via_folder << std::endl;
    }
    StatusReport report = read_status_report(dir, cfg, now);
    report.service = service_now(live);
    if (!live) report.served_by = holder;
    for (const auto& wrong : report.settings_problems) std::cerr << wrong << std::endl;
    std::cout << (json ? status_report_json(report) : status_report_text(report)) << std::flush;
    return status_report_exit(report);
}

}  // namespace drisk
