/*
 * Checks the stored files against the digest index on request, and carries the resulting tally to
 * and from JSON. verify_refusal is the check to make beforehand: it returns the reason a run
 * cannot start, or an empty text. verify_stored then works on the caller's open store, or opens
 * one of its own as an index guest, and runs one Scrub pass over it.
 */
#include "core/verify/verify_run.h"

#include "core/folder/backup_folder_guard.h"
#include "core/status/backup_status.h"
#include "service/log_text.h"

#include <stdexcept>

namespace drisk {

std::string verify_refusal(const std::filesystem::path& backup_dir, const std::string& device) {
    const FolderPresence presence = backup_folder_presence(backup_dir);
    // Passes false for the records, since no recorded figures follow a refusal.
    if (presence != FolderPresence::in_use) return presence_text(backup_dir, presence, false);
    std::error_code ec;
    // The name must be a single visible folder directly inside the backup folder: a slash could
    // lead elsewhere, and a leading dot covers ".." and hidden folders. symlink_status does not
    // follow a link, so a link to a folder is refused. With `ec` a failed lookup counts as no
    // folder instead of throwing.
    if (!device.empty() &&
        (device.find('/') != std::string::npos || device.starts_with('.') ||
         !std::filesystem::is_directory(std::filesystem::symlink_status(backup_dir / device, ec)))) {
        return "No phone named " + log_text(device) + " has a folder in " + backup_dir.string() + ".";
    }
    return {};
}

VerifyTally verify_stored(std::shared_ptr<BackupStore> store, const std::filesystem::path& backup_dir,
                         const std::string& device, const LogSink& log,
                         const std::function<void(const VerifyTally&)>& progress) {
    const bool guest = !store;
    if (guest) {
        StoreOptions options;
        options.index_guest = true;
        store = BackupStore::open(backup_dir, Env::system(), options);
    }
    // No index means either that opening it failed, with the reason in index_problem, or that it
    // is off, with no reason given.
    if (!store->index()) {
        throw std::runtime_error("the digest index cannot be opened: " +
                                 (store->index_problem().empty() ? std::string("it is off") : store->index_problem()));
    }
    Scrub scrub(store, {}, log);
    const VerifyTally tally = scrub.pass(device, false, progress);
    // A guest's index is closed now, so that the service (or the next
    // start) finds everything committed.
    if (guest) store->close_index();
    // A store that the caller passed in keeps its index open; only one opened here is closed.
    return tally;
}

nlohmann::json to_json(const VerifyTally& t) {
    return {{"files", t.files},     {"bytes", t.bytes},       {"bytes_total", t.bytes_total},
            {"intact", t.intact},   {"damaged", t.damaged},   {"missing", t.missing},
            {"indexed", t.indexed}, {"skipped", t.skipped},   {"failed", t.failed}};
}

VerifyTally verify_tally_from_json(const nlohmann::json& j) {
    VerifyTally t;
    // A missing key, or a value that is not an unsigned whole number, counts as 0: 12 gives 12,
    // while -1, 1.5 and "12" give 0. find() on anything but an object finds nothing, so such a
    // document gives a tally of zeros.
    const auto count = [&](const char* key) {
        const auto it = j.find(key);
        return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : std::uint64_t{0};
    };
    t.files = count("files");
    t.bytes = count("bytes");
    t.bytes_total = count("bytes_total");
    t.intact = count("intact");
    t.damaged = count("damaged");
    t.missing = count("missing");
    t.indexed = count("indexed");
    t.skipped = count("skipped");
    t.failed = count("failed");
    return t;
}

}  // namespace drisk
