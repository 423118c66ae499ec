/*
 * Gathers each phone's last recorded session and, by walking the backup folder, the files it holds
 * now, then renders the result as a terminal table or as JSON. read_status builds the one
 * BackupStatus value that the renderers take, so both forms show the same figures. Its presence
 * field steers everything after it: with in_use the folder is counted, otherwise the phones come
 * from the records alone and the renderers show recorded figures or null in place of counts. Below
 * the backup folder nothing is opened through a link.
 */
#include "core/status/backup_status.h"

#include "service/byte_text.h"
#include "service/count_text.h"
#include "service/errors.h"
#include "service/local_time.h"
#include "service/log_text.h"
#include "service/protocol.h"
#include "service/store/fd.h"
#include "service/store/leftover_sweep.h"
#include "service/store/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>

namespace drisk {
namespace fs = std::filesystem;

namespace {

// A folder below `parent`, never reached through a link.
Fd open_folder(int parent, const char* name) {
    // O_NOFOLLOW checks only the last part of a path, so `name` must be a single component. On
    // failure the Fd tests false, which callers take as nothing to count.
    return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// `skip`: files below `parent` still being received, not stored yet (paths
// relative to `parent`). A phone's own file is counted whatever its name.
void count_tree(int parent, const std::string& name, std::int64_t& files, std::int64_t& bytes,
                const std::set<std::string>& skip = {}) {
    const Fd d = open_folder(parent, name.c_str());
    // A folder that is absent, as when a phone has a record but no folder, adds nothing and is not
    // an error.
    if (!d) return;
    // The paths in `skip` begin with the device folder while the walk's begin below it: for
    // "Pixel", the entry "DCIM/a.jpg" is looked up as "Pixel/DCIM/a.jpg".
    const std::string prefix = name + "/";
    walk_tree(d.get(), [&](const std::string& rel, int folder, const char* entry, unsigned char type) {
        if (type != DT_REG || (!skip.empty() && skip.contains(prefix + rel))) return;
        struct stat st {};
        // The entry can vanish or be replaced between the listing and this call, so its type is
        // checked again on the same stat that gives the size.
        if (::fstatat(folder, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        ++files;
        // This is the file's length, not the disk blocks it takes up. The counters belong to the
        // caller and are added to, not reset.
        bytes += st.st_size;
    });
}

}  // namespace

BackupStatus read_status(const fs::path& backup_dir) {
    BackupStatus out;
    out.backup_dir = backup_dir;
    out.presence = backup_folder_presence(backup_dir);
    if (out.presence != FolderPresence::in_use) {
        // An unmounted disk holds nothing to count, and an empty mount point
        // would show zeros and the free space of the disk below it.
        for (auto& rec : read_records(backup_dir)) {
            PhoneStatus p;
            // The name is copied before the record is moved from; the other order would read a
            // moved-from string.
            p.device = rec.device;
            p.last = std::move(rec);
            out.phones.push_back(std::move(p));
        }
        // The counted path gets this same order by name from its map, so callers see one order
        // either way.
        std::sort(out.phones.begin(), out.phones.end(),
                  [](const PhoneStatus& a, const PhoneStatus& b) { return a.device < b.device; });
        return out;
    }
    // No O_NOFOLLOW here: the backup folder itself may be reached through a link, unlike the
    // folders below it.
    const int root = ::open(backup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) throw std::runtime_error(fmt::format("{}: {}", os_error_text(errno), backup_dir.string()));
    // Keyed by name to join two sources: the folders on disk and the records. A phone found only
    // on disk keeps an empty `last`, and one found only in the records keeps zero counts.
    std::map<std::string, PhoneStatus> phones;
    // Device folders: the folders directly inside, never a link, never hidden.
    if (DIR* d = ::fdopendir(::fcntl(root, F_DUPFD_CLOEXEC, 0))) {
        // The stream owns a duplicate descriptor, so closedir leaves `root` open for the calls
        // further down.
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            struct stat st {};
            if (::fstatat(root, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
            phones[e->d_name].device = e->d_name;
        }
        ::closedir(d);
    }
    for (auto& rec : read_records(backup_dir)) {
        PhoneStatus& p = phones[rec.device];
        p.device = rec.device;
        p.last = std::move(rec);
    }
    // Until there is a versions folder this Fd is empty, and the version counts below stay at
    // zero.
    const Fd versions = open_folder(root, std::string(VERSIONS_DIR).c_str());
    const std::set<std::string> receiving = temporary_files_in_flight(root);
    for (auto& [name, p] : phones) {
        count_tree(root, name, p.files, p.bytes, receiving);
        if (versions) count_tree(versions.get(), name, p.versions, p.version_bytes);
        out.phones.push_back(p);
    }
    struct statvfs vfs {};
    // f_bavail is what an unprivileged user may still fill, counted in units of f_frsize. The cast
    // comes before the product so that it is worked out in 64 bits: 2,000,000 blocks of 4096 bytes
    // are 8,192,000,000 bytes, more than 32 bits hold. If the call fails, free_bytes stays empty
    // rather than zero.
    if (::fstatvfs(root, &vfs) == 0) out.free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    ::close(root);
    return out;
}

std::string presence_text(const fs::path& backup_dir, FolderPresence presence, bool has_records) {
    const std::string dir = backup_dir.string();
    const char* recorded = has_records ? " The figures below are the last ones recorded." : "";
    switch (presence) {
        case FolderPresence::in_use:
            return {};
        case FolderPresence::none_yet:
            // Records without a folder mean that backups were made before, so the "nothing yet"
            // sentence is kept for when there are none.
            if (!has_records) {
                return fmt::format("Nothing is backed up yet: the backup folder {} does not exist. The server makes it "
                                   "when it first starts.",
                                   dir);
            }
            return fmt::format("The backup folder {} does not exist.{}", dir, recorded);
        case FolderPresence::missing:
            return fmt::format("The backup folder {} is missing: the disk that holds it may not be mounted.{}", dir,
                               recorded);
        case FolderPresence::marker_gone:
            return fmt::format("The backup folder {} has lost its marker file {}: the disk that holds it may not be "
                               "mounted.{}",
                               dir, FOLDER_MARKER, recorded);
    }
    // Reached only with a value outside the cases above; each of them returns by itself.
    return {};
}

std::string recorded_text(const PhoneRecord& r) {
    const auto& s = r.stats;
    return fmt::format("{} new, {} changed, {} identical, {} failed, {} received ({} checked)", s.new_files,
                       s.changed, s.same, s.errors, byte_count_text(s.bytes), count_text(s.checked, "file", "files"));
}

std::string local_minute_text(std::int64_t when) { return local_time(when, "%Y-%m-%d %H:%M"); }

std::string time_ago(std::int64_t then, std::int64_t now) {
    // A time ahead of `now`, as after the clock was set back, counts as zero seconds and reads
    // "just now".
    const std::int64_t s = std::max<std::int64_t>(0, now - then);
    if (s < 60) return "just now";
    if (s < 3600) return fmt::format("{} min ago", s / 60);
    // Divisions round down: 119 s is "1 min ago" and 172,799 s is "47 h ago". Hours run up to 48,
    // so the first value in days is 2 and "1 days ago" cannot appear.
    if (s < 48 * 3600) return fmt::format("{} h ago", s / 3600);
    return fmt::format("{} days ago", s / 86400);
}

std::string status_table(const BackupStatus& status, std::int64_t now) {
    std::string out = fmt::format("Backup folder: {}", status.backup_dir.string());
    if (status.free_bytes) {
        // byte_count_text is given a signed number, so a larger unsigned value is capped first
        // instead of turning negative in the cast.
        const auto shown = std::min<std::uint64_t>(*status.free_bytes, INT64_MAX);
        out += fmt::format(" ({} free)", byte_count_text(static_cast<std::int64_t>(shown)));
    }
    out += "\n\n";
    const bool counted = status.presence == FolderPresence::in_use;
    // The reason takes the place of the counts. A blank line follows it only when a table does.
    if (!counted) out += presence_text(status.backup_dir, status.presence, !status.phones.empty()) + "\n" + (status.phones.empty() ? "" : "\n");
    if (status.phones.empty()) return counted ? out + "No phone has backed up here yet.\n" : out;
    struct Row {
        std::string phone, when, result, stored, old;
    };
    // Without the folder, the last session's own figures take the place of
    // what the folder holds.
    std::vector<Row> rows = {counted ? Row{"Phone", "Last backup", "Result", "Stored now", "Previous versions"}
                                     : Row{"Phone", "Last backup", "Result", "Last backup's figures", ""}};
    for (const auto& p : status.phones) {
        // These cells stand for a phone without a recorded session; the blocks below overwrite
        // what is known. The name is escaped here, before widths are measured, so padding matches
        // what is printed.
        Row r{log_text(p.device), "never", "-", "-", ""};
        if (counted) {
            r.stored = file_count_text(p.files, p.bytes);
            r.old = file_count_text(p.versions, p.version_bytes);
        }
        if (p.last) {
            r.when = fmt::format("{} ({})", local_minute_text(p.last->ended), time_ago(p.last->ended, now));
            r.result = result_text(*p.last);
            if (!counted) r.stored = recorded_text(*p.last);
        }
        rows.push_back(std::move(r));
    }
    // Widths in code points, so names with accents still line up.
    auto width = [](const std::string& s) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are left out: "é" is the bytes C3 A9
        // and counts as 1.
        return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    };
    // Four widths for five columns: the last one is printed without padding.
    std::size_t w[4] = {};
    for (const auto& r : rows) {
        w[0] = std::max(w[0], width(r.phone));
        w[1] = std::max(w[1], width(r.when));
        w[2] = std::max(w[2], width(r.result));
        w[3] = std::max(w[3], width(r.stored));
    }
    // `n` must be at least the width of `s`, or the unsigned subtraction wraps round. It holds
    // because the widths are the maximum over these same rows, headings included. With n = 8,
    // "Phone" gets 8 - 5 + 2 = 5 spaces.
    auto pad = [&](const std::string& s, std::size_t n) { return s + std::string(n - width(s) + 2, ' '); };
    for (const auto& r : rows) {
        // Without counts the fourth column is the last one, so it goes unpadded and the empty
        // fifth is dropped.
        out += pad(r.phone, w[0]) + pad(r.when, w[1]) + pad(r.result, w[2]) + (counted ? pad(r.stored, w[3]) + r.old : r.stored) + "\n";
    }
    return out;
}

std::string status_json(const BackupStatus& status) {
    // Device names are the phones' own bytes: replace what is not UTF-8.
    return status_document(status).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Names and paths go in as raw bytes. Whoever dumps this document must pass the replacing error
// handler, as status_json does, because dump() by default throws on text that is not UTF-8.
nlohmann::ordered_json status_document(const BackupStatus& status) {
    nlohmann::ordered_json doc;
    doc["backup_dir"] = status.backup_dir.string();
    const bool counted = status.presence == FolderPresence::in_use;
    const char* folder = "present";
    if (status.presence == FolderPresence::none_yet) folder = "not_created_yet";
    if (status.presence == FolderPresence::missing) folder = "missing";
    if (status.presence == FolderPresence::marker_gone) folder = "marker_gone";
    doc["folder"] = folder;
    doc["free_bytes"] = status.free_bytes ? nlohmann::ordered_json(*status.free_bytes) : nlohmann::ordered_json();
    doc["phones"] = nlohmann::ordered_json::array();
    for (const auto& p : status.phones) {
        nlohmann::ordered_json j;
        j["phone"] = p.device;
        // A phone without a record gets a null "last_backup" and none of the other session
        // members, so a reader must test that one first.
        if (p.last) {
            j["last_backup"] = p.last->ended;
            j["completed"] = p.last->completed;
            j["not_sent"] = p.last->not_sent;
            j["from"] = p.last->peer;
            j["last_session"] = {{"new", p.last->stats.new_files}, {"changed", p.last->stats.changed},
                                 {"identical", p.last->stats.same}, {"failed", p.last->stats.errors},
                                 {"bytes", p.last->stats.bytes},     {"checked", p.last->stats.checked}};
        } else {
            j["last_backup"] = nullptr;
        }
        // Not counted is null, never a zero that looks like an empty backup.
        const auto counted_or_null = [counted](std::int64_t v) {
            return counted ? nlohmann::ordered_json(v) : nlohmann::ordered_json();
        };
        j["files"] = counted_or_null(p.files);
        j["bytes"] = counted_or_null(p.bytes);
        j["previous_versions"] = counted_or_null(p.versions);
        j["previous_version_bytes"] = counted_or_null(p.version_bytes);
        doc["phones"].push_back(j);
    }
    return doc;
}

}  // namespace drisk
