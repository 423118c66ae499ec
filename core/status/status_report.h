#pragma once
// `--status` as one value: the backups (status), the stored files' damage,
// the health of the phones and the disk, and what a running service says of
// itself; rendered once as text for a terminal and once as JSON, and the
// exit status worked out from the same value.
#include "core/health/phone_health.h"
#include "core/settings/health_settings.h"
#include "core/settings/settings.h"
#include "core/status/backup_status.h"
#include "core/verify/damage_report.h"
#include "service/store/serving_lock.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

// The running service, as it says on its control socket.
struct ServiceNow {
    struct Backup {  // one under way, with its counts so far
        std::string device;
        std::string peer;
        std::int64_t started = 0;  // seconds since 1970
        std::int64_t files = 0;
        std::int64_t bytes = 0;
    };
    std::string version;
    std::int64_t pid = 0;
    bool running = false;  // its backup server listens
    std::int64_t port = 0;
    std::string name;
    std::string backup_dir;
    std::vector<Backup> backups;
};

struct StatusReport {
    std::int64_t now = 0;  // seconds since 1970, when it was read
    BackupStatus backups;
    DamageReport damage;
    HealthSettings health_settings;
    std::vector<std::string> settings_problems;  // what is wrong in the health settings (defaults used)
    Health health;
    std::optional<ServiceNow> service;       // none: no service answered
    std::optional<FolderServer> served_by;  // who serves the folder, as its lock says, when no service answered
};

// Reads the folder's status, damage and health (without writing anything);
// the service's part is the caller's to fill. Throws as read_status.
StatusReport read_status_report(const std::filesystem::path& backup_dir, const Settings& cfg, std::int64_t now);

// The service's lines, the table, the damage and the health section.
std::string status_report_text(const StatusReport& report);
// One JSON document: status_json's members, "service" (or null) and
// "served_by", "stored_files" and "health"; ends with a newline.
std::string status_report_json(const StatusReport& report);
// Damage already happened, so it outranks what may still go wrong:
// EXIT_DAMAGE_FOUND, else the health's status.
int status_report_exit(const StatusReport& report);

}  // namespace drisk
