#pragma once
// The settings of phone health, the disk warning and the thinning of old
// copies, read from the settings record. A wrong value is never used: the
// default takes its place and the sentence in `problems` says so (the
// service logs it as a warning, the window refuses it).
#include "core/settings/settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

// Thinning of .previous-versions by when each copy was replaced: every copy
// for `all_days`, then one a day until `daily_days`, one a week until
// `weekly_days` (none: kept weekly for ever), then none.
struct Thinning {
    int all_days = 1;
    int daily_days = 30;
    std::optional<int> weekly_days = 365;
    bool operator==(const Thinning&) const = default;
};

struct HealthSettings {
    int disk_warning_days = 30;         // warn when the forecast says full within this
    int disk_warning_free_percent = 10; // warn when less than this is free
    std::optional<Thinning> thinning;   // none: every old copy is kept
    std::optional<std::uint64_t> versions_cap;  // bytes old copies may take; none: no cap
    bool retention_on() const { return thinning || versions_cap; }
};

struct HealthSettingsReading {
    HealthSettings settings;
    std::vector<std::string> problems;  // one sentence per wrong value
};

// Keys: "disk_warning_days" (1 to 365), "disk_warning_free_percent" (0 to
// 90), "previous_versions_thinning" (null, or {"all_days", "daily_days",
// "weekly_days"} with 0 <= all_days <= daily_days <= weekly_days, weekly_days
// null for ever), "previous_versions_max_gb" (null, or a number above 0).
HealthSettingsReading read_health_settings(const Settings& cfg);

// The same values as members of the settings record.
void put_health_settings(Settings& cfg, const HealthSettings& s);

}  // namespace drisk
