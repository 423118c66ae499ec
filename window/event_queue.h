#pragma once
// The one object that the window shares with other threads: log lines and
// backups from the service's threads, desktop-preference samples from
// the theme watcher, the backup folder's status from its reader and the
// requests of other faces from the control socket go in; only the window's
// poll cycle takes them out.
#include "core/status/backup_status.h"
#include "service/backup_tracker.h"
#include "control/control_protocol.h"
#include "core/verify/damage_report.h"
#include "core/health/phone_health.h"
#include "service/thread_annotations.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace drisk::window {

struct LogEvent {
    std::string kind;
    std::string message;
    std::int64_t time = 0;  // seconds since 1970 when logged elsewhere; 0: now
};

struct ThemeEvent {
    bool dark = false;
};

// A phone's backup: its connections have all ended (another may still
// join), or it has ended (decided) and is already recorded.
struct BackupEvent {
    BackupReport report;
};

// The status of a backup folder, read away from the window's thread.
struct StatusEvent {
    std::filesystem::path backup_dir;
    std::optional<BackupStatus> status;  // none: reading failed
    std::string error;                   // why reading failed
    std::int64_t read_at = 0;            // seconds since 1970
    DamageReport damage;                 // stored files found damaged or missing
    std::optional<Health> health;        // each phone's, read with the status
};

// A request of another face (a second window start, `drisk-server
// --status`, an attached window) on the control socket that this window
// hosts, to be carried out on the window's thread. `done` answers it.
struct ControlCall {
    enum class What { new_code, settings, stop, show };
    What what = What::show;
    SettingsChange change;
    ControlReply done;
};

using Event = std::variant<LogEvent, ThemeEvent, BackupEvent, StatusEvent, ControlCall>;

// First in, first out, unbounded. Every method is safe from any thread.
class EventQueue {
public:
    void push(Event event) EXCLUDES(mu_);
    // The oldest event, or nullopt at once when there is none.
    std::optional<Event> try_pop() EXCLUDES(mu_);

private:
    Mutex mu_;
    std::deque<Event> events_ GUARDED_BY(mu_);
};

}  // namespace drisk::window
