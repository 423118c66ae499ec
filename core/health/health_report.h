#pragma once
// The health of every phone and of the disk as --status shows it: a
// section of text under the table, members of its JSON, and its exit status.
#include "core/settings/health_settings.h"
#include "core/health/phone_health.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace drisk {

// Exit statuses of --status, for cron jobs and monitoring systems.
inline constexpr int STATUS_ALL_HEALTHY = 0;
inline constexpr int STATUS_PHONE_OVERDUE = 3;
inline constexpr int STATUS_DISK_ATTENTION = 4;
inline constexpr int STATUS_BOTH = 5;  // a phone is overdue and the disk needs attention

int health_exit_status(const Health& h);

// "Is every phone safe?" and a line per phone and for the disk (names
// escaped), starting with an empty line.
std::string health_section(const Health& h, const HealthSettings& settings, std::int64_t now);

// The same for scripts: {"attention", "phones": [...], "disk": {...}}.
nlohmann::ordered_json health_json(const Health& h, const HealthSettings& settings);

}  // namespace drisk
