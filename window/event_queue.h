#pragma once
// The one object that the window shares with other threads: log lines and
// backups from the service's threads, desktop-preference samples from
// the theme watcher and the backup folder's status from its reader go in;
// only the window's poll cycle takes them out.
#include "backup_status.h"
#include "backup_tracker.h"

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
};

using Event = std::variant<LogEvent, ThemeEvent, BackupEvent, StatusEvent>;

// First in, first out, unbounded. Every method is safe from any thread.
class EventQueue {
public:
    void push(Event event);
    // The oldest event, or nullopt at once when there is none.
    std::optional<Event> try_pop();

private:
    std::mutex mu_;
    std::deque<Event> events_;  // guarded by mu_
};

}  // namespace drisk::window
