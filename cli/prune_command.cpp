/*
 * Turns the prune options into one run over the backup folder and its result into an exit status.
 * The state of the folder is checked first, then whether the settings ask for thinning at all, and
 * only then is a connection to the service opened. That connection becomes a callback given to the
 * core pruning call, which reports removed paths through it. Problems go to standard error, the
 * report to standard output.
 */
#include "cli/prune_command.h"

#include "cli/restore_command.h"
#include "core/folder/backup_folder_guard.h"
#include "core/retention/prune_versions.h"
#include "core/retention/retention.h"
#include "core/settings/health_settings.h"
#include "core/status/backup_status.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace drisk {
namespace fs = std::filesystem;

namespace {

// Requests stay well below the service's line limit however many copies went.
constexpr std::size_t FORGET_BATCH_BYTES = CONTROL_MAX_LINE / 2;

// The service's index forgets the removed copies, a batch per request.
ForgetRemoved forget_in_service(ControlClient& client) {
    // The returned function keeps a reference to the client, so the client must outlive it.
    return [&client](const std::vector<std::string>& paths) {
        nlohmann::json batch = nlohmann::json::array();
        std::size_t bytes = 0;
        const auto send = [&] {
            if (batch.empty()) return;
            // The move leaves the array unspecified, so the next line makes it an empty array
            // again before more paths are added.
            client.request({{"request", "forget_removed"}, {"paths", std::move(batch)}});
            batch = nlohmann::json::array();
            bytes = 0;
        };
        for (const std::string& p : paths) {
            nlohmann::json one = p;
            // Measured as the JSON text that will be sent, escapes and quotes included, plus one
            // for the comma. Bytes that are not valid UTF-8 are replaced, as a strict dump would
            // throw on such a file name.
            const std::size_t size = one.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() + 1;
            // Sends before the limit would be passed. A single path above the limit still goes,
            // alone in its batch, since sending an empty batch does nothing.
            if (bytes + size > FORGET_BATCH_BYTES) send();
            batch.push_back(std::move(one));
            bytes += size;
        }
        send();
    };
}

}  // namespace

int run_prune(const Options& opts, const Settings& cfg, const fs::path& dir, bool through_service, std::int64_t now) {
    switch (const FolderPresence presence = backup_folder_presence(dir)) {
        case FolderPresence::in_use:
            break;
        case FolderPresence::none_yet:
            std::cout << "Nothing to prune: the backup folder " << dir.string() << " does not exist yet." << std::endl;
            return 0;
        case FolderPresence::missing:
        case FolderPresence::marker_gone:
            std::cerr << presence_text(dir, presence, false) << std::endl;
            return 1;
    }
    HealthSettingsReading thinning;
    if (opts.prune_by_settings) {
        thinning = read_health_settings(cfg);
        for (const auto& wrong : thinning.problems) std::cerr << wrong << std::endl;
        if (!thinning.settings.retention_on()) {
            std::cout << "Thinning is off: every old copy is kept. Set previous_versions_thinning or "
                         "previous_versions_max_gb in "
                      << config_path().string() << " to turn it on." << std::endl;
            return 0;
        }
    }
    // A dry run removes nothing, so there is nothing to forget.
    const std::unique_ptr<ControlClient> client = service_client(through_service && !opts.dry_run);
    // Left empty without a client.
    const ForgetRemoved forget = client ? forget_in_service(*client) : ForgetRemoved();
    // Without prune_by_settings, prune_days must hold a value: it is read unchecked.
    const PruneResult result =
        opts.prune_by_settings
            ? thin_versions(dir, thinning.settings.thinning, thinning.settings.versions_cap, opts.dry_run, now, forget)
            : prune_versions(dir, *opts.prune_days, opts.dry_run, now, forget);
    if (const std::string problem = index_problem_text(result); !problem.empty()) std::cerr << problem << std::endl;
    std::cout << prune_report(result, opts.dry_run) << std::flush;
    if (opts.prune_by_settings && !opts.dry_run) record_removed(dir, result, now);
    return result.failed.empty() ? 0 : 1;
}

}  // namespace drisk
