#pragma once
// A record per phone of each backup folder: when its last backup ended,
// whether it completed, its totals and where it came from, with what the
// health of the phone needs (when its complete backups ended, its own limit,
// whether it is watched) and samples of the disk's free space. Kept under
// the state folder, one file per backup folder, so no device name can
// collide with it and config.json keeps its format; survives restarts.
#include "service/backup_tracker.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

// How many complete backups a phone's record remembers the end of.
inline constexpr std::size_t COMPLETE_ENDS_KEPT = 10;
// Free-space samples kept, the newest; and none older than this.
inline constexpr std::size_t DISK_SAMPLES_KEPT = 200;
inline constexpr std::int64_t DISK_SAMPLES_MAX_AGE = 90 * 86400;

struct PhoneRecord {
    std::string device;
    std::int64_t ended = 0;  // seconds since 1970
    bool completed = false;  // every connection ended with the end command
    std::int64_t not_sent = 0;  // files it was told were needed and never sent
    std::string peer;
    Stats stats;
    // Health: when its first backup ended, when its complete backups ended
    // (oldest first, the last COMPLETE_ENDS_KEPT), the limit the user set
    // (seconds; none: worked out from its intervals), and whether the user
    // stopped watching it (until its next backup).
    std::int64_t first_seen = 0;
    std::vector<std::int64_t> complete_ends;
    std::optional<std::int64_t> limit;
    bool unwatched = false;

    // Complete: neither ended early nor left files out.
    bool complete() const { return completed && not_sent == 0; }
    std::optional<std::int64_t> last_complete() const {
        if (complete_ends.empty()) return std::nullopt;
        return complete_ends.back();
    }
};

// "done", "ended early", "ended with 3 files not sent".
std::string result_text(const PhoneRecord& record);

// The backup disk's free space at a moment.
struct DiskSample {
    std::int64_t at = 0;  // seconds since 1970
    std::uint64_t free = 0;
    std::uint64_t total = 0;
};

// The free space of the disk holding `backup_dir` now; none when it cannot
// be asked.
std::optional<DiskSample> sample_disk(const std::filesystem::path& backup_dir, std::int64_t now);

// A backup's figures as members of `j`, named alike in the records file and
// on the control socket ("new", "changed", "same", "failed", "bytes",
// "checked").
void put_stats(nlohmann::json& j, const Stats& s);

// The records file of a backup folder.
std::filesystem::path records_path(const std::filesystem::path& backup_dir);

// Replaces the device's record with this ended backup, keeping its health
// history (and watching it again), and adds `disk` to the samples. Safe
// from many threads and processes at once (a lock file serialises them);
// the file is replaced atomically. Throws std::runtime_error with the
// system's text. A records file that cannot be used (not JSON, or JSON of
// another shape) is moved aside, bytes intact, and a new one begun: the
// returned sentence says so, to be logged once; empty otherwise.
std::string record_backup(const std::filesystem::path& backup_dir, const BackupReport& report,
                          std::optional<DiskSample> disk = std::nullopt);

// Writes down this process's backups under way (replacing what it wrote
// before), so that a crash leaves their start and their figures so far; a
// backup whose end is recorded already is left out. Throws as
// record_backup does; returns its note.
std::string record_progress(const std::filesystem::path& backup_dir, const std::vector<BackupProgress>& backups,
                            std::int64_t now);

// Backups under way that another process wrote down and never ended (it
// crashed or was killed): each becomes its phone's record, ended early at
// the moment last written, with the figures written then. Call only while
// serving the folder, so that their writer is known not to serve it.
// Returns their reports (completed false, decided true). Throws as
// record_backup does.
std::vector<BackupReport> recover_interrupted(const std::filesystem::path& backup_dir, std::string& note);

// The user's choice for one phone: its own limit (seconds), or none for the
// worked-out one; `watched` false stops watching it until its next backup.
// False when the phone has no record. Throws as record_backup does.
bool set_phone_watch(const std::filesystem::path& backup_dir, const std::string& phone,
                     std::optional<std::int64_t> limit, bool watched);

struct RecordsReading {
    std::vector<PhoneRecord> phones;  // by device name
    std::vector<DiskSample> disk;     // oldest first
    std::string problem;              // the file is there but cannot be used: why
};

// Reads and writes nothing but reads; a damaged file is left as it is.
RecordsReading read_records_file(const std::filesystem::path& backup_dir);

// Every record, by device name; none when there is no file.
std::vector<PhoneRecord> read_records(const std::filesystem::path& backup_dir);

}  // namespace drisk
