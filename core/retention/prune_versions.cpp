/*
 * Deletes old copies from the versions folder of a backup folder, either by age alone
 * (prune_versions) or by a plan of daily and weekly copies and a size cap (thin_versions). Both
 * walk the tree, note in PruneResult what was kept, removed or failed, then let remove_emptied
 * take away the folders this emptied and forget_removed drop the copies from the digest index.
 * That order matters, since the last two work from what the deletions recorded. A dry run follows
 * the same path and fills the same lists, but deletes nothing and leaves the index alone.
 * prune_report turns the result into text.
 */
#include "core/retention/prune_versions.h"

#include "service/count_text.h"
#include "core/settings/health_settings.h"

#include "service/byte_text.h"
#include "service/errors.h"
#include "service/log_text.h"
#include "service/protocol.h"
#include "service/store/digest_index.h"
#include "service/store/fd.h"
#include "service/store/previous_versions.h"
#include "service/store/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <cerrno>
#include <map>
#include <stdexcept>

namespace drisk {
namespace fs = std::filesystem;

namespace {

// "a/b/x" gives "a/b"; a name without a slash gives the empty string, which the callers take to
// mean the versions folder itself.
std::string parent_of(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

int depth_of(const std::string& rel) { return static_cast<int>(std::count(rel.begin(), rel.end(), '/')); }

// Opens a folder below `versions` name by name, never through a link, with
// two descriptors at a time however deep it lies.
Fd open_below(int versions, const std::string& rel) {
    // Works on a duplicate, so that the caller's descriptor stays open when `cur` moves on to the
    // next folder.
    Fd cur(::fcntl(versions, F_DUPFD_CLOEXEC, 0));
    std::size_t from = 0;
    // For "a/b" the rounds open "a" and then "b", and `from` ends at 4, past the length of 3. An
    // empty `rel` still makes one round and fails on the empty name, so callers handle the
    // versions folder themselves.
    while (cur && from <= rel.size()) {
        const std::size_t slash = std::min(rel.find('/', from), rel.size());
        cur = Fd(::openat(cur.get(), rel.substr(from, slash - from).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        from = slash + 1;
    }
    return cur;
}

// Entries of an open folder, "." and ".." left out; -1 when it cannot be read.
std::int64_t entries_in(int folder) {
    // closedir closes the descriptor it reads from, hence the duplicate. Both share one read
    // position, so a second count on the same `folder` would start where this one stopped; the
    // caller opens it afresh for each count.
    DIR* d = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (d == nullptr) return -1;
    std::int64_t n = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") ++n;
    }
    ::closedir(d);
    return n;
}

// Removes the folders that pruning emptied, deepest first, so that a chain
// of folders holding one old copy goes as a whole; a folder that was empty
// before, or holds anything else, stays. In a dry run a folder counts as
// emptied when everything in it would go.
void remove_emptied(int versions, std::map<std::string, std::int64_t>& gone, bool dry_run, PruneResult& out) {
    // Sorted by depth, greatest first. With "a/b/c" emptied, removing it counts one entry gone
    // from "a/b", which is then queued and tried, and after it "a".
    std::multimap<int, std::string, std::greater<>> order;
    for (const auto& [rel, n] : gone) order.emplace(depth_of(rel), rel);
    while (!order.empty()) {
        const std::string rel = order.begin()->second;
        order.erase(order.begin());
        const std::size_t slash = rel.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        const Fd above = parent.empty() ? Fd(::fcntl(versions, F_DUPFD_CLOEXEC, 0)) : open_below(versions, parent);
        if (!above) continue;
        if (dry_run) {
            const Fd folder(::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A folder with 3 entries of which 3 would go counts as emptied; with 2 going it
            // stays. The -1 of an unreadable folder matches no count, as every count here is at
            // least 1.
            if (!folder || entries_in(folder.get()) != gone[rel]) continue;
        } else if (::unlinkat(above.get(), name.c_str(), AT_REMOVEDIR) != 0) {
            // Not empty (something else is in it, or arrived meanwhile): kept.
            if (errno != ENOTEMPTY && errno != EEXIST) out.failed.push_back(fmt::format("{}: {}", rel, os_error_text(errno)));
            continue;
        }
        out.folders_removed.push_back(rel);
        // The versions folder itself is never queued, so it stays even when nothing is left in it.
        if (parent.empty()) continue;
        // Only a first loss queues the parent. If it has a count already, it is in the queue and
        // still waiting there, because it is less deep than the folder just handled.
        if (gone[parent]++ == 0) order.emplace(depth_of(parent), parent);
    }
}

// The index keeps what it knew of every copy; copies the user had removed
// are no damage, so it forgets them.
void forget_removed(const fs::path& backup_dir, const ForgetRemoved& forget, PruneResult& out) {
    if (out.removed.empty()) return;
    std::vector<std::string> paths;
    paths.reserve(out.removed.size());
    // The removed paths are relative to the versions folder, while the index is given them
    // relative to the backup folder.
    for (const auto& [rel, size] : out.removed) paths.push_back(std::string(VERSIONS_DIR) + "/" + rel);
    try {
        // A caller's own way of forgetting replaces the direct change to the index on disk; the
        // two are never both used.
        if (forget) {
            forget(paths);
            return;
        }
        const Fd root(::open(backup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) throw StorageError(fmt::format("{}: {}", os_error_text(errno), backup_dir.string()));
        forget_in_index(root.get(), paths);
    } catch (const std::exception& e) {
        // The copies are already deleted at this point, so the problem is noted in the result
        // instead of losing the account of what was removed.
        out.index_problem = e.what();
    }
}

}  // namespace

// The returned function shares ownership of the store and keeps it alive as long as it is held
// itself. The index is fetched at each call; without a store or an index the call does nothing.
// One flush follows all the paths.
ForgetRemoved forget_through(std::shared_ptr<BackupStore> store) {
    return [store = std::move(store)](const std::vector<std::string>& paths) {
        const std::shared_ptr<DigestIndex> index = store ? store->index() : nullptr;
        if (!index) return;
        for (const std::string& p : paths) index->forget(p);
        index->flush();
    };
}

std::string index_problem_text(const PruneResult& result) {
    if (result.index_problem.empty()) return {};
    return fmt::format("The digest index could not forget the removed copies ({}); the next check reports them missing.",
                       result.index_problem);
}

PruneResult prune_versions(const fs::path& backup_dir, int days, bool dry_run, std::int64_t now,
                           const ForgetRemoved& forget) {
    PruneResult out;
    const int root = ::open(backup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) throw std::runtime_error(fmt::format("{}: {}", os_error_text(errno), backup_dir.string()));
    const int versions = ::openat(root, std::string(VERSIONS_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(root);
    if (versions < 0) {
        // No versions folder means there is nothing to prune, which is a plain empty result. Any
        // other failure throws, including a link standing in the folder's place.
        if (err == ENOENT) return out;
        throw std::runtime_error(fmt::format("{}: {}", os_error_text(err), (backup_dir / VERSIONS_DIR).string()));
    }
    // With `now` 10000000 and 30 days the limit is 7408000: a copy stamped exactly then goes, one
    // stamped a second later stays. The cast keeps large day counts from overflowing an int.
    const std::int64_t limit = now - static_cast<std::int64_t>(days) * 86400;
    // Folders that lost a copy, with how many of their entries went.
    std::map<std::string, std::int64_t> emptied;
    walk_tree(versions, [&](const std::string& rel, int parent, const char* name, unsigned char type) {
        struct stat st {};
        if (type != DT_REG || ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            out.kept.emplace_back(rel, "not a regular file");
            return;
        }
        if (!parse_version_name(name)) {
            out.kept.emplace_back(rel, "no time stamp of an old copy in its name");
            return;
        }
        // The age comes from the inode's change time, not the modification time, which programs
        // can set freely. A later chmod, for one, makes a copy count as younger and keeps it
        // longer.
        if (st.st_ctim.tv_sec > limit) return;
        if (!dry_run && ::unlinkat(parent, name, 0) != 0) {
            out.failed.push_back(fmt::format("{}: {}", rel, os_error_text(errno)));
            return;
        }
        if (const std::string folder = parent_of(rel); !folder.empty()) ++emptied[folder];
        out.removed.emplace_back(rel, st.st_size);
        out.freed += st.st_size;
    });
    // Runs after the walk, so no folder disappears while it is still being read, and only then are
    // the counts in `emptied` final.
    remove_emptied(versions, emptied, dry_run, out);
    ::close(versions);
    if (!dry_run) forget_removed(backup_dir, forget, out);
    return out;
}

// Only sets `goes`, never clears it, and leaves the order of `copies` untouched by sorting indices
// instead; thin_versions relies on that order. Thinning works within each group, the cap
// afterwards over all groups together.
void plan_thinning(std::vector<OldCopy>& copies, const std::optional<Thinning>& thinning,
                   std::optional<std::uint64_t> cap, std::int64_t now) {
    constexpr std::int64_t DAY_SECONDS = 86400, WEEK = 7 * DAY_SECONDS;
    const auto newer = [&](std::size_t a, std::size_t b) {
        return std::tie(copies[a].replaced, copies[a].replaced_ns) > std::tie(copies[b].replaced, copies[b].replaced_ns);
    };
    if (thinning) {
        std::map<std::string, std::vector<std::size_t>> groups;
        for (std::size_t i = 0; i < copies.size(); ++i) groups[copies[i].group].push_back(i);
        for (auto& [_, members] : groups) {
            // Newest first: the newest of each day or week stays.
            std::sort(members.begin(), members.end(), newer);
            std::optional<std::int64_t> last_bucket;
            for (const std::size_t i : members) {
                OldCopy& c = copies[i];
                const std::int64_t age = now - c.replaced;
                std::int64_t bucket = 0;
                // Copies younger than all_days stay, and so do those with a time stamp in the
                // future, whose age is negative.
                if (age < std::int64_t{thinning->all_days} * DAY_SECONDS) continue;
                if (age < std::int64_t{thinning->daily_days} * DAY_SECONDS) {
                    // Days are counted from 1970 in UTC: stamps 200000 and 180000 both fall in day
                    // 2, so the older goes, while 170000 is in day 1 and stays.
                    bucket = c.replaced / DAY_SECONDS;
                } else if (!thinning->weekly_days || age < std::int64_t{*thinning->weekly_days} * DAY_SECONDS) {
                    // Week 2 becomes -3, below every day number. Without a weekly limit this
                    // branch takes all older copies, so one a week stays for good.
                    bucket = -1 - c.replaced / WEEK;  // weeks and days never share a number
                } else {
                    c.goes = true;
                    continue;
                }
                // Newest first puts copies of the same day or week next to each other, so
                // comparing with the previous bucket is enough.
                if (last_bucket && *last_bucket == bucket) c.goes = true;
                last_bucket = bucket;
            }
        }
    }
    if (!cap) return;
    std::vector<std::size_t> kept;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (copies[i].goes) continue;
        kept.push_back(i);
        // A negative size counts as 0; cast directly it would become a huge unsigned number. The
        // subtraction below clamps alike, so the total cannot wrap.
        total += static_cast<std::uint64_t>(std::max<std::int64_t>(0, copies[i].size));
    }
    // Replaced longest ago first.
    std::sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) { return newer(b, a); });
    // With sizes 5, 4 and 3, oldest first, and a cap of 7, the total of 12 falls to 7 after the
    // first, and the rest stay. The cap also takes copies that thinning had kept, even the newest
    // of a file.
    for (const std::size_t i : kept) {
        if (total <= *cap) break;
        copies[i].goes = true;
        total -= static_cast<std::uint64_t>(std::max<std::int64_t>(0, copies[i].size));
    }
}

// Collects every copy before deleting any, because the plan needs the whole set. `copies` and
// `where` run in parallel: the same index means the same file in both.
PruneResult thin_versions(const fs::path& backup_dir, const std::optional<Thinning>& thinning,
                          std::optional<std::uint64_t> cap, bool dry_run, std::int64_t now,
                          const ForgetRemoved& forget) {
    PruneResult out;
    const int root = ::open(backup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) throw std::runtime_error(fmt::format("{}: {}", os_error_text(errno), backup_dir.string()));
    const Fd versions(::openat(root, std::string(VERSIONS_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int err = errno;
    ::close(root);
    if (!versions) {
        if (err == ENOENT) return out;
        throw std::runtime_error(fmt::format("{}: {}", os_error_text(err), (backup_dir / VERSIONS_DIR).string()));
    }
    std::vector<OldCopy> copies;
    std::vector<std::pair<std::string, ino_t>> where;  // path below the versions folder, inode
    walk_tree(versions.get(), [&](const std::string& rel, int parent, const char* name, unsigned char type) {
        struct stat st {};
        if (type != DT_REG || ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            out.kept.emplace_back(rel, "not a regular file");
            return;
        }
        const auto v = parse_version_name(name);
        if (!v) {
            out.kept.emplace_back(rel, "no time stamp of an old copy in its name");
            return;
        }
        // The folder is part of the group, so files of the same name in different folders are
        // thinned separately.
        copies.push_back({parent_of(rel) + '/' + v->original, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size, false});
        where.emplace_back(rel, st.st_ino);
    });
    plan_thinning(copies, thinning, cap, now);
    std::map<std::string, std::int64_t> emptied;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const OldCopy& c = copies[i];
        if (!c.goes) continue;
        const auto& [rel, ino] = where[i];
        const std::string folder = parent_of(rel);
        const std::string name = folder.empty() ? rel : rel.substr(folder.size() + 1);
        const Fd parent = folder.empty() ? Fd(::fcntl(versions.get(), F_DUPFD_CLOEXEC, 0)) : open_below(versions.get(), folder);
        struct stat st {};
        // Still the very copy that was looked at, not one put there since.
        if (!parent || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_ino != ino ||
            !S_ISREG(st.st_mode)) {
            // A copy that vanished or was replaced since the walk is passed over without an entry
            // in any list, and does not count as a failure.
            continue;
        }
        if (!dry_run && ::unlinkat(parent.get(), name.c_str(), 0) != 0) {
            out.failed.push_back(fmt::format("{}: {}", rel, os_error_text(errno)));
            continue;
        }
        if (!folder.empty()) ++emptied[folder];
        out.removed.emplace_back(rel, c.size);
        out.freed += c.size;
    }
    remove_emptied(versions.get(), emptied, dry_run, out);
    if (!dry_run) forget_removed(backup_dir, forget, out);
    return out;
}

// The line with the totals is written even when nothing was removed, so the report is never empty.
// Folders are counted, not named, and a problem with the index is left to index_problem_text.
std::string prune_report(const PruneResult& r, bool dry_run) {
    std::string out;
    for (const auto& [path, size] : r.removed) {
        out += fmt::format("{} {}/{} ({})\n", dry_run ? "Would remove" : "Removed", VERSIONS_DIR, log_text(path),
                           byte_count_text(size));
    }
    for (const auto& [path, why] : r.kept) out += fmt::format("Kept {}/{}: {}.\n", VERSIONS_DIR, log_text(path), why);
    for (const auto& f : r.failed) out += fmt::format("Could not remove {}/{}\n", VERSIONS_DIR, log_text(f));
    const auto n = static_cast<std::int64_t>(r.removed.size());
    if (dry_run) {
        out += fmt::format("Would remove {}, freeing {}.\n", count_text(n, "old copy", "old copies"), byte_count_text(r.freed));
    } else {
        out += fmt::format("Removed {}, {} freed.\n", count_text(n, "old copy", "old copies"), byte_count_text(r.freed));
    }
    if (const auto f = static_cast<std::int64_t>(r.folders_removed.size()); f > 0) {
        out += fmt::format("{} {} that this emptied.\n", dry_run ? "Would remove" : "Removed",
                           count_text(f, "folder", "folders"));
    }
    return out;
}

}  // namespace drisk
