#pragma once
// Is every phone safe? The one rule for each phone's health and the disk's,
// worked out from the records and the folder; the window, the tray, the
// notifications, the service's log and --status all show what this says.
// Every function takes the time as an argument: callers pass the clock.
#include "core/folder/backup_folder_guard.h"
#include "core/settings/health_settings.h"
#include "core/records/phone_records.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

inline constexpr std::int64_t DAY = 86400;
// A phone's limit: OVERDUE_FACTOR times its usual interval, clamped to
// these; a phone with fewer than MIN_BACKUPS_FOR_USUAL complete backups gets
// the longest.
inline constexpr std::int64_t OVERDUE_FACTOR = 3;
inline constexpr std::int64_t SHORTEST_LIMIT = 1 * DAY;
inline constexpr std::int64_t LONGEST_LIMIT = 7 * DAY;
inline constexpr std::size_t MIN_BACKUPS_FOR_USUAL = 3;

// The limit worked out from when a phone's complete backups ended (oldest
// first): 3 x the median interval, from 1 to 7 days.
std::int64_t usual_limit(const std::vector<std::int64_t>& complete_ends);

enum class PhoneState { healthy, overdue, unwatched };

struct PhoneHealth {
    std::string device;
    PhoneState state = PhoneState::healthy;
    std::int64_t limit = 0;     // seconds
    bool own_limit = false;     // set by the user
    std::optional<std::int64_t> last_complete;
    std::int64_t due = 0;       // overdue from this moment on (seconds since 1970)
};

PhoneHealth phone_health(const PhoneRecord& record, std::int64_t now);

struct DiskHealth {
    FolderPresence presence = FolderPresence::in_use;
    std::optional<DiskSample> now;          // the free space now, when the folder is there
    std::optional<std::int64_t> days_to_full;  // the forecast, when the free space shrinks
    bool low_space = false;                 // under the free percentage
    bool filling = false;                   // full sooner than the warning's days
    bool unmounted() const { return presence == FolderPresence::missing || presence == FolderPresence::marker_gone; }
    bool attention() const { return unmounted() || low_space || filling; }
};

// The forecast from the recorded samples and the one of now: the free
// space's straight-line trend over the last 30 days of samples (at least
// two, a day apart at least); none when it does not shrink.
std::optional<std::int64_t> days_to_full(const std::vector<DiskSample>& samples, const DiskSample& now);

DiskHealth disk_health(FolderPresence presence, std::optional<DiskSample> now, const std::vector<DiskSample>& samples,
                       const HealthSettings& settings);

struct Health {
    std::filesystem::path backup_dir;
    std::vector<PhoneHealth> phones;  // overdue first (longest overdue first), then by name
    DiskHealth disk;
    std::string records_problem;      // the records cannot be read: why
    std::optional<std::int64_t> versions_bytes;  // what old copies take, when asked for
    bool any_overdue() const;
    bool attention() const { return any_overdue() || disk.attention(); }
};

// Reads the records and the disk of `backup_dir`; only reads.
// `count_versions`: also add up what .previous-versions takes (a walk of
// it), for the disk warning's advice when thinning is off.
Health read_health(const std::filesystem::path& backup_dir, const HealthSettings& settings, std::int64_t now,
                   bool count_versions = false);

// Sentences for the person, phone names escaped.
// "Pixel 8 has not backed up completely since 2026-12-10 18:02 (7 days ago); its limit is 2 days."
std::string overdue_text(const PhoneHealth& p, std::int64_t now);
// The same without the phone's name, for a notification's body:
// "No complete backup since 2026-12-10 18:02 (7 days ago); its limit is 2 days. Open ..."
std::string overdue_body(const PhoneHealth& p, std::int64_t now);
// "Pixel 8 is backed up again (2026-12-17 18:02); it is no longer overdue."
std::string cleared_text(const PhoneHealth& p);
// Every warning of the disk as one or two sentences; empty when none. With
// `settings` off and versions_bytes known, says what old copies take and
// how to thin them.
std::string disk_text(const Health& h, const HealthSettings& settings);
// "healthy", "overdue since 2026-12-12 18:02", "not watched": a phone's
// state in a table cell.
std::string state_text(const PhoneHealth& p);
// "30 h", "3 days": a limit as the person reads it.
std::string limit_text(std::int64_t seconds);
// "in about 12 days", for the forecast line; empty without a forecast.
std::string forecast_text(const DiskHealth& d);

// What the faces say once: each overdue phone and the disk once a day, and
// once when it is healthy again. Keeps what it said in memory (a restart
// says it again). Not thread-safe: one owner.
class HealthNotices {
public:
    struct Notice {
        std::string key;   // the phone's name, or "" for the disk
        bool cleared = false;  // healthy again
        std::string text;
    };
    std::vector<Notice> due(const Health& health, const HealthSettings& settings, std::int64_t now);

private:
    std::map<std::string, std::int64_t> said_;  // key -> when last said
};

}  // namespace drisk
