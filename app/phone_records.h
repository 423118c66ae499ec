#pragma once
// A record per phone of each backup folder: when its last backup ended,
// whether it completed, its totals and where it came from. Kept under the
// state folder, one file per backup folder, so no device name can collide
// with it and config.json keeps its format; survives restarts.
#include "backup_tracker.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace drisk {

struct PhoneRecord {
    std::string device;
    std::int64_t ended = 0;  // seconds since 1970
    bool completed = false;
    std::string peer;
    Stats stats;
};

// A backup's figures as members of `j`, named alike in the records file and
// on the control socket ("new", "changed", "same", "failed", "bytes",
// "checked").
void put_stats(nlohmann::json& j, const Stats& s);

// The records file of a backup folder.
std::filesystem::path records_path(const std::filesystem::path& backup_dir);

// Replaces the device's record with this ended backup. Safe from many
// threads and processes at once (a lock file serialises them); the file is
// replaced atomically. Throws std::runtime_error with the system's text.
void record_backup(const std::filesystem::path& backup_dir, const BackupReport& report);

// Every record, by device name; none when there is no file.
std::vector<PhoneRecord> read_records(const std::filesystem::path& backup_dir);

}  // namespace drisk
