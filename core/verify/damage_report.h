#pragma once
// The stored files found damaged or missing, as every face tells them:
// which phone, which file, when it was stored, what differs, and whether
// the phone can still heal it. Read from the digest index without writing.
#include "service/store/digest_index.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

struct DamagedFile {
    std::string device;
    std::string path;       // below the device folder (of the versions folder for an old copy)
    bool old_copy = false;  // in .previous-versions: can only be reported
    bool missing = false;
    std::string damage;     // what differs, in words
    std::int64_t stored_at = 0;
    std::int64_t found_at = 0;
    bool from_phone = true;
};

struct DamageReport {
    bool indexed = false;  // the folder has a digest index
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::vector<DamagedFile> damaged;  // by phone, then path
    std::string problem;               // the index could not be read
};

// `--status`, and `--verify`, exit with this status when a stored file is
// damaged or missing.
inline constexpr int EXIT_DAMAGE_FOUND = 6;

DamageReport damage_report(const std::filesystem::path& backup_dir);
DamageReport damage_report(const IndexSummary& summary);

// The files of one phone only ("" for all).
DamageReport for_device(DamageReport report, const std::string& device);

// Lines for a terminal, phone text escaped; "" when there is no index.
std::string damage_text(const DamageReport& report);
nlohmann::ordered_json damage_json(const DamageReport& report);
// The report back from damage_json()'s form (sent on the control socket).
DamageReport damage_report_from_json(const nlohmann::json& doc);

}  // namespace drisk
