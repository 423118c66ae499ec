/*
 * Keeps one JSON file per backup folder with each phone's last backup and history, the disk
 * samples, and the backups under way. Each function that changes it takes the lock file, loads,
 * edits the JSON document and replaces the file whole, so concurrent writers do not lose each
 * other's changes. Readers take no lock. record_progress notes running backups under this
 * process's id, record_backup turns one into a finished record, and recover_interrupted does so
 * for those a former process left behind. A damaged file is moved aside when a backup is being
 * written down.
 */
#include "core/records/phone_records.h"

#include "core/folder/backup_folder_guard.h"
#include "service/count_text.h"
#include "service/crypto.h"
#include "service/errors.h"
#include "core/folder/state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdio.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace drisk {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Callers pass the error number in, so one saved before a cleanup call can be reported.
[[noreturn]] void fail(int err, const fs::path& where) {
    throw std::runtime_error(fmt::format("{}: {}", os_error_text(err), where.string()));
}

std::int64_t seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool is_int(const json& j) { return j.is_number_integer(); }

// A missing or wrongly typed number reads as 0. For a start time that means older than any real
// backup, which the comparisons further down count on.
std::int64_t int_or(const json& r, const char* key) {
    const auto it = r.find(key);
    return it != r.end() && is_int(*it) ? it->get<std::int64_t>() : 0;
}

// One phone's member of the file; none when it has another shape.
std::optional<PhoneRecord> phone_from(const std::string& device, const json& r) {
    if (!r.is_object()) return std::nullopt;
    const auto ended = r.find("ended");
    const auto completed = r.find("completed");
    // These two members are required; most others fall back to a default. An empty result here
    // makes parse refuse the whole file, not just this phone.
    if (ended == r.end() || !is_int(*ended) || completed == r.end() || !completed->is_boolean()) return std::nullopt;
    PhoneRecord rec;
    rec.device = device;
    rec.ended = ended->get<std::int64_t>();
    rec.completed = completed->get<bool>();
    // A negative count would make no sense in the texts, so it is raised to 0.
    rec.not_sent = std::max<std::int64_t>(0, int_or(r, "not_sent"));
    if (const auto peer = r.find("peer"); peer != r.end() && peer->is_string()) rec.peer = peer->get<std::string>();
    rec.stats.new_files = int_or(r, "new");
    rec.stats.changed = int_or(r, "changed");
    rec.stats.same = int_or(r, "same");
    rec.stats.errors = int_or(r, "failed");
    rec.stats.bytes = int_or(r, "bytes");
    rec.stats.checked = int_or(r, "checked");
    // A record without the member counts as first seen when its last backup ended, so the phone
    // has a starting point for its limit.
    rec.first_seen = r.contains("first_seen") ? int_or(r, "first_seen") : rec.ended;
    if (const auto ends = r.find("complete_ends"); ends != r.end()) {
        if (!ends->is_array()) return std::nullopt;
        for (const auto& e : *ends) {
            if (!is_int(e)) return std::nullopt;
            rec.complete_ends.push_back(e.get<std::int64_t>());
        }
    } else if (rec.complete()) {
        rec.complete_ends.push_back(rec.ended);  // a record from before the history was kept
    }
    // Null means the same as absent. Zero or less is refused, because the phone would be overdue
    // the moment a backup ended.
    if (const auto limit = r.find("limit"); limit != r.end() && !limit->is_null()) {
        if (!is_int(*limit) || limit->get<std::int64_t>() <= 0) return std::nullopt;
        rec.limit = limit->get<std::int64_t>();
    }
    if (const auto unwatched = r.find("unwatched"); unwatched != r.end()) {
        if (!unwatched->is_boolean()) return std::nullopt;
        rec.unwatched = unwatched->get<bool>();
    }
    return rec;
}

// Builds the member afresh from the record, so anything a phone's old entry held beyond these
// fields is dropped. The limit and unwatched are written only when set; absence is their default
// on reading.
json phone_to(const PhoneRecord& rec, std::int64_t started, int connections) {
    json j = {
        {"started", started},
        {"ended", rec.ended},
        {"connections", connections},
        {"completed", rec.completed},
        {"not_sent", rec.not_sent},
        {"peer", rec.peer},
    };
    put_stats(j, rec.stats);
    j["first_seen"] = rec.first_seen;
    j["complete_ends"] = rec.complete_ends;
    if (rec.limit) j["limit"] = *rec.limit;
    if (rec.unwatched) j["unwatched"] = true;
    return j;
}

// The same file in two forms. doc is what gets edited and written back, so top-level members this
// code does not know survive a change; reading is the checked, typed copy that decisions are made
// from. Editing one does not update the other.
struct Parsed {
    json doc = json::object();
    RecordsReading reading;
};

// The file's text read back; `reading.problem` says why it cannot be used.
Parsed parse(const std::string& text) {
    Parsed out;
    try {
        out.doc = json::parse(text);
    } catch (const json::exception& e) {
        out.reading.problem = fmt::format("not JSON: {}", e.what());
        out.doc = json::object();
        return out;
    }
    // Phones or samples read before the fault was met are dropped too, so a reading with a problem
    // never holds half of the records.
    const auto wrong = [&](const char* why) {
        out.reading.problem = why;
        out.reading.phones.clear();
        out.reading.disk.clear();
        out.doc = json::object();
        return out;
    };
    if (!out.doc.is_object()) return wrong("it does not hold a JSON object");
    if (const auto phones = out.doc.find("phones"); phones != out.doc.end()) {
        if (!phones->is_object()) return wrong("its \"phones\" is not an object");
        for (const auto& [device, r] : phones->items()) {
            auto rec = phone_from(device, r);
            if (!rec) return wrong("a phone's record has another shape");
            out.reading.phones.push_back(std::move(*rec));
        }
    }
    if (const auto disk = out.doc.find("disk"); disk != out.doc.end()) {
        if (!disk->is_array()) return wrong("its \"disk\" is not a list");
        for (const auto& s : *disk) {
            // A sample is time, free bytes and total bytes, in that order, as record_backup writes
            // it. The sizes must be unsigned, so a negative one is refused instead of wrapping
            // into a huge number.
            if (!s.is_array() || s.size() != 3 || !is_int(s[0]) || !s[1].is_number_unsigned() ||
                !s[2].is_number_unsigned())
                return wrong("a disk sample has another shape");
            out.reading.disk.push_back({s[0].get<std::int64_t>(), s[1].get<std::uint64_t>(), s[2].get<std::uint64_t>()});
        }
    }
    return out;
}

// Missing: an empty reading. Damaged (its bytes are not records): a
// problem in the reading. One that cannot be read at all (not a file, no
// permission) is no damage to set aside: std::runtime_error.
Parsed load(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file yet is the normal state before the first backup, not a problem.
        if (errno == ENOENT) return {};
        fail(errno, path);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            const int err = errno;
            ::close(fd);
            fail(err, path);
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse(text);
}

// Moves a records file that cannot be used aside, to the first free name
// of NAME.damaged, NAME.damaged-2, ...; the bytes stay for whoever wants
// to look. Returns the new name.
fs::path set_aside(const fs::path& path) {
    constexpr int MAX_NAMES = 100;
    for (int n = 1; n <= MAX_NAMES; ++n) {
        const std::string name = path.string() + (n == 1 ? ".damaged" : fmt::format(".damaged-{}", n));
        // RENAME_NOREPLACE makes the test for a free name and the move one step, so an earlier
        // damaged file is not overwritten even if another program creates the name in between.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno != EEXIST) fail(errno, path);
    }
    // All 100 names are taken: throw, leaving the file where it is, sooner than overwrite one that
    // was kept.
    fail(EEXIST, path);
}

// Holds an exclusive lock from construction to destruction, waiting as long as another holder has
// it. Callers lock a separate ".lock" file because the records file is replaced by a rename: a
// lock on it would stay with the old file, and the next writer would lock the new one without
// waiting.
class LockFile {
public:
    explicit LockFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0) fail(errno, path);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) fail(errno, path);
        }
    }
    ~LockFile() { ::close(fd_); }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    int fd_;
};

// Loads the file under its lock for a change; a damaged one is set aside
// and `note` says so.
Parsed load_for_change(const fs::path& path, std::string& note) {
    // The caller must hold the lock already; otherwise another writer could replace the file
    // between the load and the move.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail(ec.value(), path.parent_path());
    Parsed p = load(path);
    if (!p.reading.problem.empty()) {
        const fs::path kept = set_aside(path);
        note = fmt::format("The phone records {} could not be used ({}); they are kept as {} and new records begin.",
                           path.string(), p.reading.problem, kept.string());
        // Starts over with an empty document, so nothing of the damaged file is carried into the
        // new one.
        p = Parsed{};
    }
    return p;
}

}  // namespace

std::string result_text(const PhoneRecord& r) {
    // Ending early is tested first: such a backup reads that way whatever its count of files not
    // sent.
    if (!r.completed) return "ended early";
    if (r.not_sent > 0) return fmt::format("ended with {} not sent", count_text(r.not_sent, "file", "files"));
    return "done";
}

std::optional<DiskSample> sample_disk(const fs::path& backup_dir, std::int64_t now) {
    struct statvfs vfs {};
    if (::statvfs(backup_dir.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail is the space open to ordinary users, without the blocks reserved for root. Both
    // counts are in units of f_frsize: 1000000 blocks of 4096 bytes are 4096000000 bytes.
    return DiskSample{now, static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                      static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize};
}

// The file's name comes from a hash of the folder's path, so each folder has its own records
// outside the folder itself. The path is made absolute and normalised as text first: /mnt/a/../b
// and /mnt/b give the same file. Changing this rule would leave existing records unfound.
fs::path records_path(const fs::path& backup_dir) {
    const std::string key = fs::absolute(backup_dir).lexically_normal().string();
    return state_dir() / fmt::format("phones-{}.json", to_hex(as_bytes(sha256(key))).substr(0, 16));
}

namespace {

// Backups under way as written down: device -> what is known of it.
constexpr const char* UNDER_WAY = "in_progress";

// When the phone's last recorded backup started, or 0 if there is none. An entry under way that
// started no later than this has already ended and been recorded.
std::int64_t recorded_start(const json& doc, const std::string& device) {
    const auto phones = doc.find("phones");
    if (phones == doc.end() || !phones->is_object()) return 0;
    const auto r = phones->find(device);
    return r == phones->end() || !r->is_object() ? 0 : int_or(*r, "started");
}

// The ended backup into the device's record, its history kept; its entry
// among the backups under way goes.
void put_backup(Parsed& p, const fs::path& backup_dir, const BackupReport& report) {
    PhoneRecord rec;
    for (const auto& before : p.reading.phones) {
        if (before.device == report.device) rec = before;  // its history and its limit
    }
    // Still empty means no earlier record matched, so this is the phone's first backup here.
    if (rec.device.empty()) {
        rec.device = report.device;
        rec.first_seen = seconds(report.ended);
    }
    rec.ended = seconds(report.ended);
    rec.completed = report.completed;
    rec.not_sent = report.not_sent;
    rec.peer = report.peer;
    rec.stats = report.stats;
    rec.unwatched = false;  // a new backup watches it again
    // Only complete backups enter the history, from which the usual limit is worked out; when it
    // is full the oldest go first.
    if (rec.complete()) {
        rec.complete_ends.push_back(rec.ended);
        if (rec.complete_ends.size() > COMPLETE_ENDS_KEPT)
            rec.complete_ends.erase(rec.complete_ends.begin(),
                                    rec.complete_ends.end() - static_cast<std::ptrdiff_t>(COMPLETE_ENDS_KEPT));
    }
    p.doc["backup_dir"] = backup_dir.string();
    p.doc["phones"][report.device] = phone_to(rec, seconds(report.started), report.connections);
    if (const auto under = p.doc.find(UNDER_WAY); under != p.doc.end() && under->is_object()) {
        const auto entry = under->find(report.device);
        // Removes the entry only if it is not newer than the backup that ended. With an end for a
        // backup started at 100, an entry started at 200 stays: the phone has begun another one.
        // An entry of the wrong shape goes as well.
        if (entry != under->end() && (!entry->is_object() || int_or(*entry, "started") <= seconds(report.started)))
            under->erase(entry);
        if (under->empty()) p.doc.erase(UNDER_WAY);
    }
}

}  // namespace

// Loading, changing and replacing all happen under one lock, so two backups ending together both
// get into the file. Returns an empty text, or the note that a damaged file was kept aside, for
// the caller to pass on.
std::string record_backup(const fs::path& backup_dir, const BackupReport& report, std::optional<DiskSample> disk) {
    const fs::path path = records_path(backup_dir);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail(ec.value(), path.parent_path());
    // flock serialises processes; threads of one process each open their own
    // lock file description, so flock serialises them too.
    LockFile lock(path.string() + ".lock");
    std::string note;
    Parsed p = load_for_change(path, note);
    put_backup(p, backup_dir, report);

    if (disk) {
        // The new sample goes in first, then those too old measured from it are removed, then the
        // oldest beyond the number kept. Without a sample the stored list stays as it was.
        std::vector<DiskSample> samples = p.reading.disk;
        samples.push_back(*disk);
        std::erase_if(samples, [&](const DiskSample& s) { return s.at < disk->at - DISK_SAMPLES_MAX_AGE; });
        if (samples.size() > DISK_SAMPLES_KEPT)
            samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(DISK_SAMPLES_KEPT));
        json list = json::array();
        for (const auto& s : samples) list.push_back({s.at, s.free, s.total});
        p.doc["disk"] = std::move(list);
    }
    // Indented by two and with characters outside ASCII escaped, so the file is plain ASCII.
    replace_state_file(path, p.doc.dump(2, ' ', true));
    return note;
}

// The list given is the full set of this process's backups under way: its former entries are
// removed and rebuilt, so a backup missing from the list disappears. Entries of other processes
// stay, unless the list names the same phone.
std::string record_progress(const fs::path& backup_dir, const std::vector<BackupProgress>& backups, std::int64_t now) {
    const fs::path path = records_path(backup_dir);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail(ec.value(), path.parent_path());
    LockFile lock(path.string() + ".lock");
    std::string note;
    Parsed p = load_for_change(path, note);
    json under = p.doc.value(UNDER_WAY, json::object());
    if (!under.is_object()) under = json::object();
    const json before = under;
    const std::int64_t pid = ::getpid();
    for (auto it = under.begin(); it != under.end();) {
        // erase returns the next element, so the iterator is advanced only when nothing was
        // removed.
        if (!it->is_object() || int_or(*it, "pid") == pid) it = under.erase(it);
        else ++it;
    }
    for (const auto& b : backups) {
        const std::int64_t started = seconds(b.started);
        // Ended and recorded while this list was taken.
        if (recorded_start(p.doc, b.device) >= started) continue;
        json e = {{"pid", pid}, {"started", started}, {"updated", now}, {"peer", b.peer}};
        put_stats(e, b.stats);
        under[b.device] = std::move(e);
    }
    // Spares a write when nothing is under way and nothing was removed. With a note the old file
    // has been moved aside, so a new one is written even then. A listed backup normally counts as
    // a change, since its updated time moves with each call.
    if (under == before && note.empty()) return note;
    p.doc["backup_dir"] = backup_dir.string();
    if (under.empty()) p.doc.erase(UNDER_WAY);
    else p.doc[UNDER_WAY] = std::move(under);
    replace_state_file(path, p.doc.dump(2, ' ', true));
    return note;
}

// Turns backups left under way by an earlier process into reports that ended early, records them
// and returns them. Entries under another process id count as interrupted, so call it at a time
// when no other process is backing up to this folder.
std::vector<BackupReport> recover_interrupted(const fs::path& backup_dir, std::string& note) {
    const fs::path path = records_path(backup_dir);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail(ec.value(), path.parent_path());
    LockFile lock(path.string() + ".lock");
    Parsed p = load_for_change(path, note);
    std::vector<BackupReport> out;
    const auto under = p.doc.find(UNDER_WAY);
    // Nothing was under way, so the file is left unwritten.
    if (under == p.doc.end()) return out;
    if (under->is_object()) {
        for (const auto& [device, e] : under->items()) {
            if (!e.is_object() || int_or(e, "pid") == ::getpid()) continue;
            if (recorded_start(p.doc, device) >= int_or(e, "started")) continue;  // its end came after all
            BackupReport r;
            r.device = device;
            r.peer = e.contains("peer") && e["peer"].is_string() ? e["peer"].get<std::string>() : std::string();
            r.decided = true;
            r.completed = false;
            r.early_reason = "the service ended unexpectedly";
            r.started = std::chrono::system_clock::time_point(std::chrono::seconds(int_or(e, "started")));
            // The last noted progress stands for the end, as the real moment is unknown. With
            // progress last written at 5000, the backup counts as ended at 5000 even if the
            // service starts again days later.
            r.ended = std::chrono::system_clock::time_point(std::chrono::seconds(int_or(e, "updated")));
            r.stats.new_files = int_or(e, "new");
            r.stats.changed = int_or(e, "changed");
            r.stats.same = int_or(e, "same");
            r.stats.errors = int_or(e, "failed");
            r.stats.bytes = int_or(e, "bytes");
            r.stats.checked = int_or(e, "checked");
            out.push_back(std::move(r));
        }
    }
    // What stays is this process's own, still under way.
    json keep = json::object();
    // Copied out before put_backup runs: that edits the same document and may erase the member
    // this iterator points into.
    if (under->is_object()) {
        for (const auto& [device, e] : under->items())
            if (e.is_object() && int_or(e, "pid") == ::getpid()) keep[device] = e;
    }
    for (const auto& r : out) put_backup(p, backup_dir, r);
    // Replaces whatever is left of the member, which also clears entries that were malformed or
    // whose end had already been recorded.
    if (keep.empty()) p.doc.erase(UNDER_WAY);
    else p.doc[UNDER_WAY] = std::move(keep);
    replace_state_file(path, p.doc.dump(2, ' ', true));
    return out;
}

// Sets both choices at once: no limit given returns the phone to its usual one, so a caller
// changing only the watch must pass the present limit again. A given limit must be above 0, as
// phone_from refuses others and the file would then be unusable. Returns false, with nothing
// written, for a phone that has no record.
bool set_phone_watch(const fs::path& backup_dir, const std::string& phone, std::optional<std::int64_t> limit,
                     bool watched) {
    const fs::path path = records_path(backup_dir);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail(ec.value(), path.parent_path());
    LockFile lock(path.string() + ".lock");
    const Parsed p = load(path);
    // Unlike the functions that record backups, this one does not move a damaged file aside; it
    // throws and leaves the file alone.
    if (!p.reading.problem.empty()) throw std::runtime_error(fmt::format("{}: {}", path.string(), p.reading.problem));
    json doc = p.doc;
    const auto phones = doc.find("phones");
    if (phones == doc.end() || !phones->contains(phone)) return false;
    json& r = (*phones)[phone];
    if (limit) {
        r["limit"] = *limit;
    } else {
        r.erase("limit");
    }
    if (watched) {
        r.erase("unwatched");
    } else {
        r["unwatched"] = true;
    }
    replace_state_file(path, doc.dump(2, ' ', true));
    return true;
}

// Shared by finished records and entries under way. phone_from and recover_interrupted read these
// same names, so a renamed key must change in all three.
void put_stats(json& j, const Stats& s) {
    j["new"] = s.new_files;
    j["changed"] = s.changed;
    j["same"] = s.same;
    j["failed"] = s.errors;
    j["bytes"] = s.bytes;
    j["checked"] = s.checked;
}

// Turns a failure to read into the problem text, so callers can show it like damage and need not
// catch. No lock is needed, because the file is replaced whole and a reader gets the old one or
// the new one.
RecordsReading read_records_file(const fs::path& backup_dir) {
    try {
        return load(records_path(backup_dir)).reading;
    } catch (const std::exception& e) {
        RecordsReading r;
        r.problem = e.what();
        return r;
    }
}

// Gives an empty list both for no records and for records that cannot be used; callers who must
// tell these apart need read_records_file.
std::vector<PhoneRecord> read_records(const fs::path& backup_dir) {
    auto phones = read_records_file(backup_dir).phones;
    std::sort(phones.begin(), phones.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
    return phones;
}

}  // namespace drisk
