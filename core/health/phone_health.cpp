/*
 * Works out each phone's state and the disk's from the records file and the folder, then words the
 * result for people. read_health gathers the data and passes it to phone_health and disk_health,
 * which decide from their arguments alone. The text functions below take the finished values and
 * decide nothing about health. HealthNotices is the one part with memory: it compares a fresh
 * Health with what it said before, so that repeated rounds do not repeat a warning too soon.
 */
#include "core/health/phone_health.h"

#include "core/status/backup_status.h"
#include "service/byte_text.h"
#include "service/count_text.h"
#include "service/log_text.h"
#include "service/protocol.h"
#include "service/store/fd.h"
#include "service/store/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace drisk {
namespace fs = std::filesystem;

namespace {

// What the versions folder holds, not following links.
std::optional<std::int64_t> versions_bytes(const fs::path& backup_dir) {
    // The backup folder itself may be reached through a link, but the versions folder is opened
    // with O_NOFOLLOW, so a link in its place is not walked.
    const Fd root(::open(backup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::nullopt;
    const Fd versions(::openat(root.get(), std::string(VERSIONS_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder that does not exist holds 0 bytes, which is a known answer; another failure leaves
    // the size unknown.
    if (!versions) return errno == ENOENT ? std::optional<std::int64_t>(0) : std::nullopt;
    std::int64_t bytes = 0;
    walk_tree(versions.get(), [&](const std::string&, int folder, const char* entry, unsigned char type) {
        struct stat st {};
        if (type == DT_REG && ::fstatat(folder, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            bytes += st.st_size;
    });
    return bytes;
}

}  // namespace

// One day is tested first, or it would read "24 h". Below two days the hours are rounded to the
// nearest and never fall under 1: 108000 s gives "30 h", 100 s gives "1 h". From two days on,
// whole days are rounded: 216000 s, two and a half days, gives "3 days".
std::string limit_text(std::int64_t seconds) {
    if (seconds == DAY) return "1 day";
    if (seconds < 2 * DAY) return fmt::format("{} h", std::max<std::int64_t>(1, (seconds + 1800) / 3600));
    return fmt::format("{} days", (seconds + DAY / 2) / DAY);
}

// The median keeps one long holiday or a burst of backups from moving the limit much. Backups
// ending on days 0, 1 and 3 leave gaps of 1 and 2 days, a median of 1.5 and a limit of 4.5 days.
// Gaps of ten minutes give 30 minutes, which is raised to 1 day.
std::int64_t usual_limit(const std::vector<std::int64_t>& ends) {
    if (ends.size() < MIN_BACKUPS_FOR_USUAL) return LONGEST_LIMIT;
    std::vector<std::int64_t> gaps;
    // A clock set back between two backups would give a negative gap; it counts as 0. The size
    // check above leaves at least two gaps, so the median has elements to index.
    for (std::size_t i = 1; i < ends.size(); ++i) gaps.push_back(std::max<std::int64_t>(0, ends[i] - ends[i - 1]));
    std::sort(gaps.begin(), gaps.end());
    const std::size_t n = gaps.size();
    const std::int64_t median = n % 2 == 1 ? gaps[n / 2] : (gaps[n / 2 - 1] + gaps[n / 2]) / 2;
    return std::clamp(OVERDUE_FACTOR * median, SHORTEST_LIMIT, LONGEST_LIMIT);
}

PhoneHealth phone_health(const PhoneRecord& r, std::int64_t now) {
    PhoneHealth h;
    h.device = r.device;
    h.own_limit = r.limit.has_value();
    // The user's own limit is taken as it is, without the clamp that usual_limit applies.
    h.limit = r.limit ? *r.limit : usual_limit(r.complete_ends);
    h.last_complete = r.last_complete();
    // A phone that never completed a backup counts from its first one.
    h.due = (h.last_complete ? *h.last_complete : r.first_seen) + h.limit;
    if (r.unwatched) {
        h.state = PhoneState::unwatched;
    } else {
        // The due moment itself is already overdue: with a last backup at 1000000 and a limit of
        // 86400, the phone is healthy at 1086399 and overdue at 1086400.
        h.state = now >= h.due ? PhoneState::overdue : PhoneState::healthy;
    }
    return h;
}

// Fits a line through free space over time and asks when it reaches zero. With 105 GB free a day
// ago and 95 GB now, the slope is -10 GB a day, 95 / 10 is 9.5, and the answer is cut to 9 days.
std::optional<std::int64_t> days_to_full(const std::vector<DiskSample>& samples, const DiskSample& now) {
    constexpr std::int64_t WINDOW = 30 * DAY;
    std::vector<DiskSample> used;
    for (const auto& s : samples) {
        // Another disk (a different size) says nothing of this one.
        if (s.at <= now.at && s.at >= now.at - WINDOW && s.total == now.total) used.push_back(s);
    }
    used.push_back(now);
    // front() is taken as the oldest sample, which relies on the samples being stored in the order
    // of time. A span under a day is too short for a trend.
    if (used.size() < 2 || now.at - used.front().at < DAY) return std::nullopt;
    // Least squares of free space over time.
    double mt = 0, mf = 0;
    for (const auto& s : used) {
        // Times are taken relative to now, so the doubles hold small numbers and the squares below
        // lose little precision.
        mt += static_cast<double>(s.at - now.at);
        mf += static_cast<double>(s.free);
    }
    mt /= static_cast<double>(used.size());
    mf /= static_cast<double>(used.size());
    double num = 0, den = 0;
    for (const auto& s : used) {
        const double dt = static_cast<double>(s.at - now.at) - mt;
        num += dt * (static_cast<double>(s.free) - mf);
        den += dt * dt;
    }
    if (den <= 0) return std::nullopt;
    const double per_second = num / den;  // bytes of free space per second
    // Steady or growing free space never reaches zero, and a slope of 0 would divide by zero
    // below.
    if (per_second >= 0) return std::nullopt;
    const double days = static_cast<double>(now.free) / -per_second / static_cast<double>(DAY);
    // An almost flat slope gives an enormous number of days; the cap keeps it within what the
    // integer can hold.
    return static_cast<std::int64_t>(std::min(days, 1e6));
}

DiskHealth disk_health(FolderPresence presence, std::optional<DiskSample> now, const std::vector<DiskSample>& samples,
                       const HealthSettings& settings) {
    DiskHealth d;
    d.presence = presence;
    // Without a folder in use or a sample, only the presence is known, so low_space and filling
    // stay false and there is no forecast.
    if (presence != FolderPresence::in_use || !now) return d;
    d.now = now;
    // Compared as doubles by multiplying out, so no fraction is cut off first. At a limit of 10,
    // 99 GB free of 1000 GB is low (9900 < 10000), while exactly 100 GB is not.
    d.low_space = now->total > 0 && static_cast<double>(now->free) * 100.0 <
                                        static_cast<double>(now->total) * settings.disk_warning_free_percent;
    d.days_to_full = days_to_full(samples, *now);
    d.filling = d.days_to_full && *d.days_to_full < settings.disk_warning_days;
    return d;
}

bool Health::any_overdue() const {
    return std::any_of(phones.begin(), phones.end(), [](const PhoneHealth& p) { return p.state == PhoneState::overdue; });
}

Health read_health(const fs::path& backup_dir, const HealthSettings& settings, std::int64_t now, bool count_versions) {
    Health h;
    h.backup_dir = backup_dir;
    const RecordsReading records = read_records_file(backup_dir);
    h.records_problem = records.problem;
    for (const auto& r : records.phones) h.phones.push_back(phone_health(r, now));
    // Overdue phones come first, the earliest due moment leading; then watched phones, then
    // unwatched ones. Device names settle ties, so the order does not change from one reading to
    // the next.
    std::sort(h.phones.begin(), h.phones.end(), [](const PhoneHealth& a, const PhoneHealth& b) {
        const bool ao = a.state == PhoneState::overdue, bo = b.state == PhoneState::overdue;
        if (ao != bo) return ao;
        if (ao && a.due != b.due) return a.due < b.due;
        const bool au = a.state == PhoneState::unwatched, bu = b.state == PhoneState::unwatched;
        if (au != bu) return bu;
        return a.device < b.device;
    });
    const FolderPresence presence = backup_folder_presence(backup_dir);
    // The disk is sampled only when the folder is in use; with the disk unmounted, the path could
    // lie on another file system and give that one's figures.
    h.disk = disk_health(presence, presence == FolderPresence::in_use ? sample_disk(backup_dir, now) : std::nullopt,
                         records.disk, settings);
    // The walk can be long, so it is made only when the size may go into a disk warning.
    if (count_versions && h.disk.attention() && presence == FolderPresence::in_use)
        h.versions_bytes = versions_bytes(backup_dir);
    return h;
}

namespace {

constexpr const char* OVERDUE_ADVICE = "Open the Drisk app on the phone and check its Wi-Fi and access code.";

std::string limit_clause(const PhoneHealth& p) {
    return fmt::format("{} is {}", p.own_limit ? "the limit you set" : "its limit", limit_text(p.limit));
}

}  // namespace

std::string overdue_text(const PhoneHealth& p, std::int64_t now) {
    const std::string device = log_text(p.device);
    if (!p.last_complete) {
        return fmt::format("{} has never completed a backup here; {}. {}", device, limit_clause(p), OVERDUE_ADVICE);
    }
    return fmt::format("{} has not completed a backup since {} ({}); {}. {}", device, local_minute_text(*p.last_complete),
                       time_ago(*p.last_complete, now), limit_clause(p), OVERDUE_ADVICE);
}

std::string overdue_body(const PhoneHealth& p, std::int64_t now) {
    if (!p.last_complete) return fmt::format("No complete backup yet; {}. {}", limit_clause(p), OVERDUE_ADVICE);
    return fmt::format("No complete backup since {} ({}); {}. {}", local_minute_text(*p.last_complete),
                       time_ago(*p.last_complete, now), limit_clause(p), OVERDUE_ADVICE);
}

std::string cleared_text(const PhoneHealth& p) {
    return fmt::format("{} is backed up again ({}); it is no longer overdue.", log_text(p.device),
                       p.last_complete ? local_minute_text(*p.last_complete) : std::string("now"));
}

// An unmounted folder gets its own sentence and nothing else, since the free space is then
// unknown. Otherwise low space and the forecast each add a sentence, and the advice on old copies
// follows only if one of them did.
std::string disk_text(const Health& h, const HealthSettings& settings) {
    const DiskHealth& d = h.disk;
    if (d.unmounted()) return presence_text(h.backup_dir, d.presence, false);
    std::vector<std::string> parts;
    if (d.low_space && d.now) {
        // The percentage is cut to a whole number: 37 GB free of 500 GB reads as 7 %.
        parts.push_back(fmt::format("Only {} of the backup disk is free ({} %).",
                                    byte_count_text(static_cast<std::int64_t>(std::min<std::uint64_t>(d.now->free, INT64_MAX))),
                                    d.now->total > 0 ? d.now->free * 100 / d.now->total : 0));
    }
    if (d.filling) parts.push_back(fmt::format("At this rate the backup disk is full {}.", forecast_text(d)));
    if (parts.empty()) return {};
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    if (!settings.retention_on() && h.versions_bytes && *h.versions_bytes > 0) {
        out += fmt::format(" Old copies in {} take {}; to thin them, set previous_versions_thinning or "
                           "previous_versions_max_gb in config.json (or in the window: Phones\u2026, then Warnings\u2026).",
                           VERSIONS_DIR, byte_count_text(*h.versions_bytes));
    }
    return out;
}

std::string state_text(const PhoneHealth& p) {
    switch (p.state) {
        case PhoneState::healthy:
            return "healthy";
        case PhoneState::overdue:
            return fmt::format("overdue since {}", local_minute_text(p.due));
        case PhoneState::unwatched:
            return "not watched";
    }
    return {};
}

std::string forecast_text(const DiskHealth& d) {
    if (!d.days_to_full) return {};
    // The forecast is in whole days, so 0 means less than one day is left.
    if (*d.days_to_full < 1) return "within a day";
    return "in about " + count_text(*d.days_to_full, "day", "days");
}

// Call it once per round: it records what it returns as said, so a second call with the same time
// returns nothing new.
std::vector<HealthNotices::Notice> HealthNotices::due(const Health& health, const HealthSettings& settings,
                                                      std::int64_t now) {
    std::vector<Notice> out;
    // Due when never said, said a day or more ago, or said at a time later than now, as happens
    // when the clock is set back; without the last test the warning could stay silent until the
    // clock caught up.
    const auto again = [&](const std::string& key) {
        const auto it = said_.find(key);
        return it == said_.end() || now - it->second >= DAY || now < it->second;
    };
    // Only what is still wrong is carried over. Phones that are healthy, unwatched or gone from
    // the records drop out, and a later overdue state is then announced at once.
    std::map<std::string, std::int64_t> kept;
    for (const PhoneHealth& p : health.phones) {
        // The prefix keeps a phone named "disk" apart from the disk's own key.
        const std::string key = "phone:" + p.device;
        if (p.state == PhoneState::overdue) {
            if (again(key)) {
                out.push_back({p.device, false, overdue_text(p, now)});
                kept[key] = now;
            } else {
                // The old time is kept, not renewed. Said at 1000 and checked at 1600, the entry
                // stays at 1000 and falls due again at 87400; renewing it each round would put
                // that off forever.
                kept[key] = said_[key];
            }
        } else if (p.state == PhoneState::healthy && said_.contains(key)) {
            out.push_back({p.device, true, cleared_text(p)});
        }
    }
    const std::string disk_key = "disk";
    if (health.disk.attention()) {
        if (again(disk_key)) {
            out.push_back({"", false, disk_text(health, settings)});
            kept[disk_key] = now;
        } else {
            kept[disk_key] = said_[disk_key];
        }
    } else if (said_.contains(disk_key)) {
        out.push_back({"", true, "The backup disk needs no attention any more."});
    }
    said_ = std::move(kept);
    return out;
}

}  // namespace drisk
