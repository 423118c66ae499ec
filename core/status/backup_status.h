#pragma once
// "Did my phone back up, and when?": each phone's last session, what its
// folder holds now and its previous versions, and the disk's free space.
// Reads the backup folder without following links and without a server.
#include "core/folder/backup_folder_guard.h"
#include "core/records/phone_records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

struct PhoneStatus {
    std::string device;
    std::optional<PhoneRecord> last;  // none: no session recorded
    // What the folder holds now; only when the folder could be read
    // (BackupStatus::presence is in_use).
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t versions = 0;
    std::int64_t version_bytes = 0;
};

struct BackupStatus {
    std::filesystem::path backup_dir;
    // Anything but in_use: nothing was counted, the phones are those of the
    // records, and the free space (of whatever disk is there now) is not given.
    FolderPresence presence = FolderPresence::in_use;
    std::vector<PhoneStatus> phones;  // by name
    std::optional<std::uint64_t> free_bytes;
};

// Reads and writes nothing but reads. Throws std::runtime_error when the
// backup folder is there but cannot be read.
BackupStatus read_status(const std::filesystem::path& backup_dir);

// Why the folder's contents are not shown, as a sentence or two for the
// person; `recorded`: the last recorded figures follow. Empty for in_use.
std::string presence_text(const std::filesystem::path& backup_dir, FolderPresence presence, bool recorded);

// A phone's last recorded session: "39 new, 0 changed, 284 identical, 0
// failed, 2.1 MB received (323 files checked)".
std::string recorded_text(const PhoneRecord& record);

// "just now", "12 min ago", "3 h ago", "5 days ago".
std::string time_ago(std::int64_t then, std::int64_t now);
// Seconds since 1970 as local "YYYY-MM-DD HH:MM".
std::string local_minute_text(std::int64_t when);

// The table for a terminal (phone names escaped), and the same as JSON.
std::string status_table(const BackupStatus& status, std::int64_t now);
std::string status_json(const BackupStatus& status);
// The same as a document, for a larger one to add to.
nlohmann::ordered_json status_document(const BackupStatus& status);

}  // namespace drisk
