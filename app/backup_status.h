#pragma once
// "Did my phone back up, and when?": each phone's last session, what its
// folder holds now and its previous versions, and the disk's free space.
// Reads the backup folder without following links and without a server.
#include "phone_records.h"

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
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t versions = 0;
    std::int64_t version_bytes = 0;
};

struct BackupStatus {
    std::filesystem::path backup_dir;
    std::vector<PhoneStatus> phones;  // by name
    std::optional<std::uint64_t> free_bytes;
};

// Throws std::runtime_error when the backup folder cannot be read.
BackupStatus read_status(const std::filesystem::path& backup_dir);

// "just now", "12 min ago", "3 h ago", "5 days ago".
std::string time_ago(std::int64_t then, std::int64_t now);

// The table for a terminal (phone names escaped), and the same as JSON.
std::string status_table(const BackupStatus& status, std::int64_t now);
std::string status_json(const BackupStatus& status);

}  // namespace drisk
