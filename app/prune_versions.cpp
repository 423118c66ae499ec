/*
 * Deletes old copies from the versions folder by the time stamp in their names, and words the
 * result. prune_versions walks the folder, dates each name with version_time and sorts the entries
 * into removed, kept and failed, which prune_report prints. A dry run takes the same path but
 * skips the deletion, so its lists show what a real run would try.
 */
#include "prune_versions.h"

#include "byte_text.h"
#include "errors.h"
#include "log_text.h"
#include "protocol.h"
#include "store/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>

namespace drisk {
namespace fs = std::filesystem;

std::optional<std::int64_t> version_time(const std::string& name) {
    // stem " (" stamp ")" [" " n] [extension from the last dot]
    static const std::regex pattern(R"(^.* \((\d{4})-(\d{2})-(\d{2}) (\d{2})-(\d{2})-(\d{2})\)(?: [1-9]\d*)?(\.[^.]*)?$)");
    std::smatch m;
    // The whole name must match, with at most one dot after the stamp: "a.tar (2024-05-01
    // 13-45-10).gz" passes, "a (2024-05-01 13-45-10).tar.gz" does not. The fixed digit counts keep
    // stoi within range.
    if (!std::regex_match(name, m, pattern)) return std::nullopt;
    std::tm t{};
    // tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    // A negative value lets mktime work out whether daylight saving applied at that time.
    t.tm_isdst = -1;
    const int mon = t.tm_mon, mday = t.tm_mday;
    const std::time_t when = std::mktime(&t);
    // mktime folds 2024-02-31 into March: such a name is not one of ours.
    if (when == static_cast<std::time_t>(-1) || t.tm_mon != mon || t.tm_mday != mday) return std::nullopt;
    return static_cast<std::int64_t>(when);
}

PruneResult prune_versions(const fs::path& backup_dir, int days, bool dry_run, std::int64_t now) {
    PruneResult out;
    const int root = ::open(backup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) throw std::runtime_error(fmt::format("{}: {}", os_error_text(errno), backup_dir.string()));
    const int versions = ::openat(root, std::string(VERSIONS_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, because close() may overwrite errno.
    const int err = errno;
    ::close(root);
    if (versions < 0) {
        // No versions folder means nothing to prune; a link in its place fails the open with
        // another error and throws.
        if (err == ENOENT) return out;
        throw std::runtime_error(fmt::format("{}: {}", os_error_text(err), (backup_dir / VERSIONS_DIR).string()));
    }
    // The cast comes before the multiplication, which could overflow an int. For 30 days the limit
    // is now - 2592000.
    const std::int64_t limit = now - static_cast<std::int64_t>(days) * 86400;
    walk_tree(versions, [&](const std::string& rel, int parent, const char* name, unsigned char type) {
        struct stat st {};
        if (type != DT_REG || ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            out.kept.emplace_back(rel, "not a regular file");
            return;
        }
        const auto when = version_time(name);
        if (!when) {
            out.kept.emplace_back(rel, "no time stamp of an old copy in its name");
            return;
        }
        // A copy exactly at the limit stays. Recent copies appear in no list; `kept` is for
        // entries that could not be judged.
        if (*when >= limit) return;
        // Deletes by name within the open parent folder, so no path is resolved again.
        if (!dry_run && ::unlinkat(parent, name, 0) != 0) {
            out.failed.push_back(fmt::format("{}: {}", rel, os_error_text(errno)));
            return;
        }
        out.removed.emplace_back(rel, st.st_size);
        out.freed += st.st_size;
    });
    ::close(versions);
    return out;
}

std::string prune_report(const PruneResult& r, bool dry_run) {
    std::string out;
    for (const auto& [path, size] : r.removed) {
        out += fmt::format("{} {}/{} ({})\n", dry_run ? "Would remove" : "Removed", VERSIONS_DIR, log_text(path),
                           byte_count_text(size));
    }
    for (const auto& [path, why] : r.kept) out += fmt::format("Kept {}/{}: {}.\n", VERSIONS_DIR, log_text(path), why);
    // Each entry already reads "path: reason", so the line needs no reason added.
    for (const auto& f : r.failed) out += fmt::format("Could not remove {}/{}\n", VERSIONS_DIR, log_text(f));
    const std::size_t n = r.removed.size();
    if (dry_run) {
        out += fmt::format("Would remove {} old {}, freeing {}.\n", n, n == 1 ? "copy" : "copies", byte_count_text(r.freed));
    } else {
        out += fmt::format("Removed {} old {}, {} freed.\n", n, n == 1 ? "copy" : "copies", byte_count_text(r.freed));
    }
    return out;
}

}  // namespace drisk
