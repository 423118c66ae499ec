/*
 * Translates between the JSON settings record and HealthSettings. Reading starts from the struct's
 * defaults and overwrites a field only when its value passes the checks, so one wrong value costs
 * only its own setting and a sentence in the problems. An absent key keeps the default silently.
 * Writing puts every setting back under the key that reading looks for.
 */
#include "core/settings/health_settings.h"

#include <fmt/format.h>

#include <cmath>

namespace drisk {
namespace {

constexpr double GB = 1024.0 * 1024.0 * 1024.0;

// A whole number from `lo` to `hi`, or nullopt.
std::optional<int> whole(const Settings& v, int lo, int hi) {
    // Decided by the JSON type, not the value: 30 passes, 30.0 and "30" do not. The range check
    // comes before the cast, so the narrowing to int can't change the number.
    if (!v.is_number_integer()) return std::nullopt;
    const auto n = v.get<std::int64_t>();
    if (n < lo || n > hi) return std::nullopt;
    return static_cast<int>(n);
}

}  // namespace

HealthSettingsReading read_health_settings(const Settings& cfg) {
    HealthSettingsReading out;
    HealthSettings& s = out.settings;
    // Quotes the offending value from cfg, which is const, so the key must be present when this is
    // called.
    const auto bad = [&](const char* key, const char* want) {
        out.problems.push_back(fmt::format("The setting {} in config.json is {}; it must be {}. The default is used.",
                                           key, cfg[key].dump(), want));
    };
    if (cfg.contains("disk_warning_days")) {
        if (const auto v = whole(cfg["disk_warning_days"], 1, 365)) {
            s.disk_warning_days = *v;
        } else {
            bad("disk_warning_days", "a whole number of days from 1 to 365");
        }
    }
    if (cfg.contains("disk_warning_free_percent")) {
        if (const auto v = whole(cfg["disk_warning_free_percent"], 0, 90)) {
            s.disk_warning_free_percent = *v;
        } else {
            bad("disk_warning_free_percent", "a whole number from 0 to 90");
        }
    }
    if (cfg.contains("previous_versions_thinning") && !cfg["previous_versions_thinning"].is_null()) {
        const auto& t = cfg["previous_versions_thinning"];
        constexpr int MAX_DAYS = 36500;
        std::optional<Thinning> read;
        // The size check turns away an object with any further member, such as a misspelt extra
        // key.
        if (t.is_object() && t.contains("all_days") && t.contains("daily_days") && t.contains("weekly_days") &&
            t.size() == 3) {
            const auto all = whole(t["all_days"], 0, MAX_DAYS);
            const auto daily = whole(t["daily_days"], 0, MAX_DAYS);
            // For the order check alone, null counts as MAX_DAYS, which no daily_days can exceed.
            // With 1, 30 and null, 30 <= 36500 holds, and the line that fills `read` stores no
            // weekly limit instead of 36500.
            const auto weekly = t["weekly_days"].is_null() ? std::optional<int>(MAX_DAYS) : whole(t["weekly_days"], 0, MAX_DAYS);
            if (all && daily && weekly && *all <= *daily && *daily <= *weekly) {
                read = Thinning{*all, *daily, t["weekly_days"].is_null() ? std::nullopt : weekly};
            }
        }
        if (read) {
            s.thinning = read;
        } else {
            bad("previous_versions_thinning",
                "null (keep every old copy) or {\"all_days\": A, \"daily_days\": D, \"weekly_days\": W} with whole "
                "numbers of days, A <= D <= W, and W null to keep one a week for ever; thinning stays off");
        }
    }
    if (cfg.contains("previous_versions_max_gb") && !cfg["previous_versions_max_gb"].is_null()) {
        const auto& v = cfg["previous_versions_max_gb"];
        // The upper bound keeps the product within 64 bits: 1e9 times 2^30 is about 1.07e18. A
        // value of 1.5 becomes 1610612736 bytes.
        if (v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0 && v.get<double>() < 1e9) {
            s.versions_cap = static_cast<std::uint64_t>(v.get<double>() * GB);
        } else {
            bad("previous_versions_max_gb", "null (no cap) or a number of gigabytes above 0; there is no cap");
        }
    }
    return out;
}

void put_health_settings(Settings& cfg, const HealthSettings& s) {
    cfg["disk_warning_days"] = s.disk_warning_days;
    cfg["disk_warning_free_percent"] = s.disk_warning_free_percent;
    if (s.thinning) {
        cfg["previous_versions_thinning"] = {
            {"all_days", s.thinning->all_days},
            {"daily_days", s.thinning->daily_days},
            {"weekly_days", s.thinning->weekly_days ? Settings(*s.thinning->weekly_days) : Settings()}};
    } else {
        // Null is written, not skipped, so that an earlier value in cfg doesn't survive switching
        // the thinning off.
        cfg["previous_versions_thinning"] = nullptr;
    }
    cfg["previous_versions_max_gb"] =
        s.versions_cap ? Settings(static_cast<double>(*s.versions_cap) / GB) : Settings();
}

}  // namespace drisk
