/*
 * Joins the backup status, the damage report, the health and the running service's own account
 * into one StatusReport, and renders it as text, as JSON or as an exit status. read_status_report
 * fills all but the service's part, which the caller adds before rendering. The renderers read
 * nothing from the disk themselves; they put together the sections that the status, damage and
 * health code produce from the stored values.
 */
#include "core/status/status_report.h"

#include "core/health/health_report.h"
#include "service/byte_text.h"
#include "service/count_text.h"
#include "service/log_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace drisk {

namespace {

// "The service runs as PID 4242 on port 48620 ..." and one line per backup
// under way (phone names escaped), ending with an empty line.
std::string service_text(const StatusReport& r) {
    // A service that answered takes precedence; the lock's holder is named only when none did, so
    // that a folder served out of this session's reach is not reported as not running.
    if (!r.service && r.served_by) {
        return fmt::format("The backup folder is served by {}, whose control socket this session does not "
                           "reach.\n\n",
                           holder_text(*r.served_by));
    }
    if (!r.service) return "The service is not running.\n\n";
    const ServiceNow& s = *r.service;
    std::string out = fmt::format("The service runs as PID {}{} on port {} as \"{}\".\n", s.pid,
                                  s.running ? "" : " (its server is stopped)", s.port, log_text(s.name));
    if (s.backups.empty()) out += "No backup in progress.\n";
    for (const auto& b : s.backups) {
        out += fmt::format("Backing up now: {} from {}, started {}: {}, {} so far.\n", log_text(b.device),
                           log_text(b.peer), time_ago(b.started, r.now), count_text(b.files, "file", "files"),
                           byte_count_text(b.bytes));
    }
    // The blank line sets this part apart from the table that status_report_text puts straight
    // after it.
    return out + "\n";
}

}  // namespace

// Until the caller fills `service` or `served_by`, the rendered text says that the service is not
// running.
StatusReport read_status_report(const std::filesystem::path& backup_dir, const Settings& cfg, std::int64_t now) {
    StatusReport r;
    r.now = now;
    r.backups = read_status(backup_dir);
    // An index that cannot be read does not stop the report: the reason ends up in damage.problem.
    // read_status above does throw.
    r.damage = damage_report(backup_dir);
    HealthSettingsReading health_cfg = read_health_settings(cfg);
    r.health_settings = health_cfg.settings;
    r.settings_problems = std::move(health_cfg.problems);
    // Uses the settings just stored in the report, so the later renderings explain the health by
    // the same settings it was judged with.
    r.health = read_health(backup_dir, r.health_settings, now, true);
    return r;
}

std::string status_report_text(const StatusReport& r) {
    return service_text(r) + status_table(r.backups, r.now) + damage_text(r.damage) +
           health_section(r.health, r.health_settings, r.now);
}

std::string status_report_json(const StatusReport& r) {
    using nlohmann::ordered_json;
    ordered_json doc = status_document(r.backups);
    if (!r.service) {
        doc["service"] = nullptr;
        if (r.served_by) {
            // A pid that is not positive is written as null. The whole member is left out when
            // there is no lock holder or when a service answered.
            doc["served_by"] = {{"pid", r.served_by->pid > 0 ? ordered_json(r.served_by->pid) : nullptr},
                                {"user", r.served_by->user},
                                {"host", r.served_by->host}};
        }
    } else {
        const ServiceNow& s = *r.service;
        ordered_json backups = ordered_json::array();
        for (const auto& b : s.backups) {
            // Each inner list of pairs becomes one JSON object, whose members keep the order
            // written here.
            backups.push_back(
                {{"bytes", b.bytes}, {"device", b.device}, {"files", b.files}, {"peer", b.peer}, {"started", b.started}});
        }
        doc["service"] = {{"pid", s.pid},         {"version", s.version},
                          {"running", s.running}, {"port", s.port},
                          {"name", s.name},       {"backup_dir", s.backup_dir},
                          {"backups_in_progress", backups}};
    }
    doc["stored_files"] = damage_json(r.damage);
    doc["health"] = health_json(r.health, r.health_settings);
    // Names are the phones' own bytes: what is not UTF-8 is replaced.
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// Missing files and damaged old copies are in the same list, so one of them is enough for
// EXIT_DAMAGE_FOUND, whatever the health says.
int status_report_exit(const StatusReport& r) {
    return r.damage.damaged.empty() ? health_exit_status(r.health) : EXIT_DAMAGE_FOUND;
}

}  // namespace drisk
