/*
 * Turns the digest index's findings into a list of damaged or missing files by phone, and renders
 * that list as text or JSON. The overload taking a folder reads the index summary and hands it to
 * the one taking a summary, which splits each stored path into phone and file. damage_json and
 * damage_report_from_json are a pair: a member renamed in one must be renamed in the other, or it
 * silently reads back as its default.
 */
#include "core/verify/damage_report.h"

#include "service/byte_text.h"
#include "service/log_text.h"
#include "service/protocol.h"
#include "service/store/fd.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <ctime>

namespace drisk {

namespace {

std::string local_time(std::int64_t s) {
    const auto t = static_cast<std::time_t>(s);
    std::tm tm{};
    // localtime_r fails when the year does not fit its field; the line then shows "?" instead of a
    // time.
    if (::localtime_r(&t, &tm) == nullptr) return "?";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

std::string count_of(std::uint64_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

DamageReport damage_report(const IndexSummary& summary) {
    DamageReport r;
    r.indexed = true;
    r.files = summary.files;
    r.bytes = summary.bytes;
    for (const IndexEntry& e : summary.findings) {
        DamagedFile f;
        std::string rest = e.path;
        // An old copy's path has the versions folder in front; the + 1 drops the slash too.
        // ".previous-versions/Pixel/DCIM/a.jpg" becomes "Pixel/DCIM/a.jpg", which then splits into
        // device "Pixel" and path "DCIM/a.jpg" like any stored file.
        if (is_version_path(rest)) {
            f.old_copy = true;
            rest = rest.substr(VERSIONS_DIR.size() + 1);
        }
        const std::size_t slash = rest.find('/');
        // A path without a slash names no phone, so it cannot be listed under one.
        if (slash == std::string::npos) continue;
        f.device = rest.substr(0, slash);
        f.path = rest.substr(slash + 1);
        f.missing = e.state == FileState::missing;
        f.damage = e.damage;
        f.stored_at = e.stored_at;
        f.found_at = e.found_at;
        f.from_phone = e.from_phone;
        r.damaged.push_back(std::move(f));
    }
    // false sorts before true, so within a phone the current files come first and the old copies
    // after them, each group by path.
    std::stable_sort(r.damaged.begin(), r.damaged.end(), [](const DamagedFile& a, const DamagedFile& b) {
        return std::tie(a.device, a.old_copy, a.path) < std::tie(b.device, b.old_copy, b.path);
    });
    return r;
}

DamageReport damage_report(const std::filesystem::path& backup_dir) {
    DamageReport r;
    const Fd root(::open(backup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened gives the same empty report as one without an index:
    // `indexed` is false and `problem` is empty, for which damage_text prints nothing.
    if (!root) return r;
    try {
        if (const auto summary = read_index_summary(root.get())) r = damage_report(*summary);
    } catch (const std::exception& e) {
        // The assignment above did not happen, so `indexed` is still false here and only `problem`
        // tells this case from a folder without an index.
        r.problem = e.what();
    }
    return r;
}

// Only the list is narrowed. `files` and `bytes` stay the totals of the whole index.
DamageReport for_device(DamageReport report, const std::string& device) {
    if (device.empty()) return report;
    std::erase_if(report.damaged, [&](const DamagedFile& f) { return f.device != device; });
    return report;
}

std::string damage_text(const DamageReport& report) {
    // Tested before `indexed`, which is false after a failed read as well; the other order would
    // hide the problem.
    if (!report.problem.empty()) return fmt::format("The digest index could not be read: {}\n", report.problem);
    if (!report.indexed) return {};
    if (report.damaged.empty()) {
        return fmt::format("Stored files: {} ({}) indexed, none known damaged.\n",
                           count_of(report.files, "file", "files"), byte_count_text(report.bytes));
    }
    std::string out = fmt::format("Stored files: {} ({}) indexed; {} damaged or missing:\n",
                                  count_of(report.files, "file", "files"), byte_count_text(report.bytes),
                                  report.damaged.size());
    for (const DamagedFile& f : report.damaged) {
        out += fmt::format("  {}: {}{} {} (stored {}, found {}): {}.\n", log_text(f.device),
                           f.old_copy ? "old copy " : "", log_text(f.path), f.missing ? "missing" : "damaged",
                           local_time(f.stored_at), local_time(f.found_at), f.damage);
        // The old copy is tested first because it cannot be sent again whether it is missing or
        // damaged.
        out += f.old_copy  ? "    An old copy cannot be sent again; it is kept as it is.\n"
               : f.missing ? "    The phone sends it again at its next backup if it still has it.\n"
                           : "    The phone sends it again at its next backup if it still has it; the damaged "
                             "copy is kept aside then.\n";
    }
    return out;
}

nlohmann::ordered_json damage_json(const DamageReport& report) {
    nlohmann::ordered_json doc;
    doc["indexed"] = report.indexed;
    doc["files"] = report.files;
    doc["bytes"] = report.bytes;
    // The member is present only when there is a problem; reading back, its absence gives the
    // empty text again.
    if (!report.problem.empty()) doc["problem"] = report.problem;
    auto list = nlohmann::ordered_json::array();
    for (const DamagedFile& f : report.damaged) {
        nlohmann::ordered_json j;
        j["device"] = f.device;
        j["path"] = f.path;
        j["old_copy"] = f.old_copy;
        j["state"] = f.missing ? "missing" : "damaged";
        j["damage"] = f.damage;
        j["stored_at"] = f.stored_at;
        j["found_at"] = f.found_at;
        j["from_phone"] = f.from_phone;
        list.push_back(std::move(j));
    }
    doc["damaged"] = std::move(list);
    return doc;
}

// Anything but an object gives an empty report, and a missing member takes its default. A member
// that is there with the wrong type makes value() throw nlohmann's type_error.
DamageReport damage_report_from_json(const nlohmann::json& doc) {
    DamageReport r;
    if (!doc.is_object()) return r;
    r.indexed = doc.value("indexed", false);
    r.files = doc.value("files", std::uint64_t{0});
    r.bytes = doc.value("bytes", std::uint64_t{0});
    r.problem = doc.value("problem", std::string());
    for (const auto& j : doc.value("damaged", nlohmann::json::array())) {
        if (!j.is_object()) continue;
        DamagedFile f;
        f.device = j.value("device", std::string());
        f.path = j.value("path", std::string());
        f.old_copy = j.value("old_copy", false);
        // Any state other than "missing", even an absent one, reads back as damaged.
        f.missing = j.value("state", std::string()) == "missing";
        f.damage = j.value("damage", std::string());
        f.stored_at = j.value("stored_at", std::int64_t{0});
        f.found_at = j.value("found_at", std::int64_t{0});
        f.from_phone = j.value("from_phone", true);
        r.damaged.push_back(std::move(f));
    }
    return r;
}

}  // namespace drisk
