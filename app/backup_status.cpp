/*
 * Gathers what a backup folder holds for each phone and renders it as a terminal table or as JSON.
 * read_status joins two sources, the device folders on disk and the saved session records, in one
 * map keyed by device name, so a phone known to only one of them still gets an entry. The file
 * counts come from tree walks that start at open folder descriptors. The two renderers work from
 * the finished BackupStatus alone and never touch the disk.
 */
#include "backup_status.h"

#include "byte_text.h"
#include "errors.h"
#include "log_text.h"
#include "protocol.h"
#include "store/fd.h"
#include "store/tree_walk.h"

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
#include <stdexcept>

namespace drisk {
namespace fs = std::filesystem;

namespace {

// A folder below `parent`, never reached through a link.
Fd open_folder(int parent, const char* name) {
    return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Adds to the caller's counters instead of setting them. A folder that is missing, is a link or
// cannot be opened adds nothing, so a phone without previous versions keeps its zeros.
void count_tree(int parent, const std::string& name, std::int64_t& files, std::int64_t& bytes) {
    const Fd d = open_folder(parent, name.c_str());
    if (!d) return;
    walk_tree(d.get(), [&](const std::string&, int folder, const char* entry, unsigned char type) {
        const std::string_view n(entry);
        if (type != DT_REG || (n.starts_with(TEMP_PREFIX) && n.ends_with(TEMP_SUFFIX))) return;  // not stored yet
        struct stat st {};
        // The entry type came from the folder listing, and the entry may have vanished or been
        // replaced since, so the status is checked again before it counts.
        if (::fstatat(folder, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        ++files;
        bytes += st.st_size;
    });
}

std::string local_time(std::int64_t when) {
    const auto t = static_cast<std::time_t>(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    // "2024-05-01 13:45" takes 16 characters and a terminator, well within the buffer.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

std::string count_text(std::int64_t files, std::int64_t bytes) {
    return fmt::format("{} {}, {}", files, files == 1 ? "file" : "files", byte_count_text(bytes));
}

}  // namespace

BackupStatus read_status(const fs::path& backup_dir) {
    BackupStatus out;
    out.backup_dir = backup_dir;
    // No O_NOFOLLOW here: the backup folder itself may be reached through a link, and only what
    // lies below it is held to the stricter rule.
    const int root = ::open(backup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) throw std::runtime_error(fmt::format("{}: {}", os_error_text(errno), backup_dir.string()));
    std::map<std::string, PhoneStatus> phones;
    // Device folders: the folders directly inside, never a link, never hidden.
    if (DIR* d = ::fdopendir(::fcntl(root, F_DUPFD_CLOEXEC, 0))) {
        // The stream owns a duplicate descriptor, so closedir leaves root open for the fstatat
        // calls here and for the counting and fstatvfs further down.
        while (const dirent* e = ::readdir(d)) {
            // This also drops "." and "..", which would otherwise be taken for phones.
            if (e->d_name[0] == '.') continue;
            struct stat st {};
            if (::fstatat(root, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
            // Indexing creates the entry. Its `last` stays empty unless a record turns up below,
            // and the table then says "never".
            phones[e->d_name].device = e->d_name;
        }
        ::closedir(d);
    }
    for (auto& rec : read_records(backup_dir)) {
        // Creates the entry when the phone's folder is gone; its record is then shown with zero
        // files. The name must be copied before rec is moved from.
        PhoneStatus& p = phones[rec.device];
        p.device = rec.device;
        p.last = std::move(rec);
    }
    const Fd versions = open_folder(root, std::string(VERSIONS_DIR).c_str());
    // A std::map iterates in key order, which is what puts out.phones in order of name.
    for (auto& [name, p] : phones) {
        count_tree(root, name, p.files, p.bytes);
        if (versions) count_tree(versions.get(), name, p.versions, p.version_bytes);
        out.phones.push_back(p);
    }
    struct statvfs vfs {};
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. On failure
    // free_bytes stays empty: the table leaves it out and the JSON has null.
    if (::fstatvfs(root, &vfs) == 0) out.free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    ::close(root);
    return out;
}

std::string time_ago(std::int64_t then, std::int64_t now) {
    // A clock set back since the backup would give a negative age; it counts as 0 and reads "just
    // now".
    const std::int64_t s = std::max<std::int64_t>(0, now - then);
    if (s < 60) return "just now";
    if (s < 3600) return fmt::format("{} min ago", s / 60);
    // Hours run up to 47 and days start at 2, so "1 days ago" cannot appear: 100000 s gives "27 h
    // ago", 172800 s gives "2 days ago".
    if (s < 48 * 3600) return fmt::format("{} h ago", s / 3600);
    return fmt::format("{} days ago", s / 86400);
}

std::string status_table(const BackupStatus& status, std::int64_t now) {
    std::string out = fmt::format("Backup folder: {}", status.backup_dir.string());
    if (status.free_bytes) {
        // byte_count_text is given a signed number, so a larger unsigned value is capped first
        // rather than turning negative in the cast.
        const auto shown = std::min<std::uint64_t>(*status.free_bytes, INT64_MAX);
        out += fmt::format(" ({} free)", byte_count_text(static_cast<std::int64_t>(shown)));
    }
    out += "\n\n";
    if (status.phones.empty()) return out + "No phone has backed up here yet.\n";
    struct Row {
        std::string phone, when, result, stored, old;
    };
    // The headings are an ordinary first row, so they take part in the column widths too.
    std::vector<Row> rows = {{"Phone", "Last backup", "Result", "Stored now", "Previous versions"}};
    for (const auto& p : status.phones) {
        Row r{log_text(p.device), "never", "-", count_text(p.files, p.bytes), count_text(p.versions, p.version_bytes)};
        if (p.last) {
            r.when = fmt::format("{} ({})", local_time(p.last->ended), time_ago(p.last->ended, now));
            r.result = p.last->completed ? "done" : "ended early";
        }
        rows.push_back(std::move(r));
    }
    // Widths in code points, so names with accents still line up.
    auto width = [](const std::string& s) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is the bytes C3
        // A9 and counts as 1.
        return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    };
    // Four widths for five columns: the last column ends the line and needs no padding.
    std::size_t w[4] = {};
    for (const auto& r : rows) {
        w[0] = std::max(w[0], width(r.phone));
        w[1] = std::max(w[1], width(r.when));
        w[2] = std::max(w[2], width(r.result));
        w[3] = std::max(w[3], width(r.stored));
    }
    // n is the largest width in its column, so the subtraction cannot wrap below zero. "Phone" in
    // a column 8 wide gets 3 + 2 = 5 spaces.
    auto pad = [&](const std::string& s, std::size_t n) { return s + std::string(n - width(s) + 2, ' '); };
    for (const auto& r : rows) {
        out += pad(r.phone, w[0]) + pad(r.when, w[1]) + pad(r.result, w[2]) + pad(r.stored, w[3]) + r.old + "\n";
    }
    return out;
}

std::string status_json(const BackupStatus& status) {
    nlohmann::ordered_json doc;
    doc["backup_dir"] = status.backup_dir.string();
    // Null means the free space is unknown, which a 0 would confuse with a full disk.
    doc["free_bytes"] = status.free_bytes ? nlohmann::ordered_json(*status.free_bytes) : nlohmann::ordered_json();
    doc["phones"] = nlohmann::ordered_json::array();
    for (const auto& p : status.phones) {
        nlohmann::ordered_json j;
        j["phone"] = p.device;
        if (p.last) {
            j["last_backup"] = p.last->ended;
            j["completed"] = p.last->completed;
            j["from"] = p.last->peer;
            j["last_session"] = {{"new", p.last->stats.new_files}, {"changed", p.last->stats.changed},
                                 {"identical", p.last->stats.same}, {"failed", p.last->stats.errors},
                                 {"bytes", p.last->stats.bytes},     {"checked", p.last->stats.checked}};
        } else {
            // Without a record only this null is written; "completed", "from" and "last_session"
            // are absent, so a reader must test for them.
            j["last_backup"] = nullptr;
        }
        j["files"] = p.files;
        j["bytes"] = p.bytes;
        j["previous_versions"] = p.versions;
        j["previous_version_bytes"] = p.version_bytes;
        doc["phones"].push_back(j);
    }
    // Device names are the phones' own bytes: replace what is not UTF-8.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace drisk
