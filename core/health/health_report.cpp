/*
 * Turns one worked-out Health into the forms --status gives: a section of text, a JSON object and
 * a process exit status. The functions only read the Health they are handed, so the three agree
 * when given the same one. Sentences shared with the log and the notifications come from
 * phone_health.cpp; this code adds the layout, the fixed words for scripts and the order of the
 * lines.
 */
#include "core/health/health_report.h"

#include "core/status/backup_status.h"
#include "service/byte_text.h"
#include "service/log_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace drisk {
namespace {

// Caps at INT64_MAX before the cast, so a huge unsigned count cannot come out negative.
std::string bytes(std::uint64_t n) { return byte_count_text(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX))); }

// Words for scripts, kept apart from state_text, whose answer carries a time and is written for
// people.
const char* state_name(PhoneState s) {
    switch (s) {
        case PhoneState::healthy:
            return "healthy";
        case PhoneState::overdue:
            return "overdue";
        case PhoneState::unwatched:
            return "not_watched";
    }
    return "";
}

}  // namespace

// Only overdue phones and the disk count here; an unwatched phone leaves the status at 0.
int health_exit_status(const Health& h) {
    const bool phones = h.any_overdue(), disk = h.disk.attention();
    if (phones && disk) return STATUS_BOTH;
    if (phones) return STATUS_PHONE_OVERDUE;
    if (disk) return STATUS_DISK_ATTENTION;
    return STATUS_ALL_HEALTHY;
}

std::string health_section(const Health& h, const HealthSettings& settings, std::int64_t now) {
    std::string out = "\nIs every phone safe? ";
    // attention() covers the disk too, so a disk that is nearly full turns the answer to No even
    // when no phone is overdue.
    if (h.attention()) {
        out += "No.\n";
    } else {
        out += h.phones.empty() ? "No phone is watched yet: each is, from its first backup on.\n" : "Yes.\n";
    }
    if (!h.records_problem.empty()) {
        out += fmt::format("  The phone records cannot be used ({}); the next backup starts new ones.\n",
                           h.records_problem);
    }
    // The width is taken from the escaped names, the same text that is printed below, so w -
    // name.size() cannot wrap below zero. With names of 5 and 7 bytes the shorter one gets 2
    // spaces.
    std::size_t w = 0;
    for (const auto& p : h.phones) w = std::max(w, log_text(p.device).size());
    for (const auto& p : h.phones) {
        const std::string name = log_text(p.device);
        std::string line = fmt::format("  {}{}  {}", name, std::string(w - name.size(), ' '), state_text(p));
        std::vector<std::string> more;
        if (p.last_complete) more.push_back(fmt::format("last complete backup {}", local_minute_text(*p.last_complete)));
        else more.push_back("no complete backup yet");
        // An unwatched phone cannot become overdue, so its limit is left out and the list holds
        // one entry; the next line tests the size for that.
        if (p.state != PhoneState::unwatched)
            more.push_back(fmt::format("limit {}{}", limit_text(p.limit),
                                       p.own_limit ? ", set by you" : ""));
        line += " (" + more[0] + (more.size() > 1 ? "; " + more[1] : "") + ")";
        out += line + "\n";
    }
    if (h.disk.now) {
        out += fmt::format("  Disk: {} free of {}", bytes(h.disk.now->free), bytes(h.disk.now->total));
        out += h.disk.days_to_full ? fmt::format("; at this rate the backup disk is full {}.\n", forecast_text(h.disk))
                                   : std::string("; no forecast: it is not filling up.\n");
    }
    for (const auto& p : h.phones) {
        if (p.state == PhoneState::overdue) out += "Warning: " + overdue_text(p, now) + "\n";
    }
    if (h.disk.attention()) out += "Warning: " + disk_text(h, settings) + "\n";
    return out;
}

nlohmann::ordered_json health_json(const Health& h, const HealthSettings& settings) {
    using J = nlohmann::ordered_json;
    J doc;
    doc["attention"] = h.attention();
    doc["phones"] = J::array();
    for (const auto& p : h.phones) {
        J j;
        j["phone"] = p.device;
        j["state"] = state_name(p.state);
        // The moment the limit ran out, not the time of the last backup. Here and below, a value
        // that does not apply becomes null, so scripts find the same keys each time.
        j["overdue_since"] = p.state == PhoneState::overdue ? J(p.due) : J();
        j["last_complete_backup"] = p.last_complete ? J(*p.last_complete) : J();
        j["limit_seconds"] = p.limit;
        j["limit_set_by_user"] = p.own_limit;
        doc["phones"].push_back(j);
    }
    J disk;
    const char* state = "ok";
    // One word for what may be several conditions: an absent folder outranks low space, which
    // outranks the forecast. The warning member still carries both sentences when the last two
    // hold together.
    if (h.disk.unmounted()) state = "unmounted";
    else if (h.disk.low_space) state = "low_space";
    else if (h.disk.filling) state = "filling";
    disk["state"] = state;
    disk["free_bytes"] = h.disk.now ? J(h.disk.now->free) : J();
    disk["total_bytes"] = h.disk.now ? J(h.disk.now->total) : J();
    disk["days_to_full"] = h.disk.days_to_full ? J(*h.disk.days_to_full) : J();
    disk["warning"] = h.disk.attention() ? J(disk_text(h, settings)) : J();
    doc["disk"] = disk;
    doc["records_problem"] = h.records_problem.empty() ? J() : J(h.records_problem);
    return doc;
}

}  // namespace drisk
