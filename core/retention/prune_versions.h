#pragma once
// Old copies in .previous-versions removed only when the user asks (by hand,
// or by the thinning the settings turn on): by the
// time each copy was moved aside, never following a link, never touching
// anything outside the versions folder, keeping whatever it is unsure of.
// Whatever goes is forgotten by the digest index too, so that no check calls
// it missing afterwards.
#include "core/settings/health_settings.h"
#include "service/store/backup_store.h"
#include "service/store/previous_versions.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drisk {

struct PruneResult {
    std::vector<std::pair<std::string, std::int64_t>> removed;  // path below the versions folder, size
    std::int64_t freed = 0;
    std::vector<std::string> folders_removed;  // folders that the removals emptied, deepest first
    std::vector<std::pair<std::string, std::string>> kept;  // path, why it stays
    std::vector<std::string> failed;       // "path: reason"
    std::string index_problem;  // why the digest index could not forget the removed copies; "" when it did
};

// Tells the digest index that these copies (index paths, ".previous-versions/...")
// are gone. Throws (StorageError, ControlError, ...) when it could not.
using ForgetRemoved = std::function<void(const std::vector<std::string>& index_paths)>;

// Forgetting through a store that has the folder open (the running
// server's): its own index, never a second writer beside it. A store
// without an index forgets nothing.
ForgetRemoved forget_through(std::shared_ptr<BackupStore> store);

// "The digest index could not forget the removed copies (...); the next
// check reports them missing." or "" when it did.
std::string index_problem_text(const PruneResult& result);

// Removes (or with dry_run only lists) the copies moved aside `days` days
// (of 24 hours) or longer before `now`, and the folders that this empties.
// When a copy was moved aside is its change time: the rename into the
// versions folder sets it, and nothing the server does to the copy later
// changes it. Throws std::runtime_error when the versions folder is a link or
// cannot be read; a missing one holds nothing.
// The removed copies are forgotten through `forget`; when it is empty, in
// the folder's own index (opened for this when it exists). A failure to
// forget is kept in index_problem, not thrown: the copies are gone anyway.
PruneResult prune_versions(const std::filesystem::path& backup_dir, int days, bool dry_run, std::int64_t now,
                           const ForgetRemoved& forget = {});

// An old copy as the thinning weighs it.
struct OldCopy {
    std::string group;          // the original file it is a copy of (its folder and name)
    std::int64_t replaced = 0;  // when it was moved aside, seconds since 1970
    std::int64_t replaced_ns = 0;  // and the nanoseconds, to order copies of one second
    std::int64_t size = 0;
    bool goes = false;          // set by plan_thinning
};

// Marks the copies that thin_versions removes (see there).
void plan_thinning(std::vector<OldCopy>& copies, const std::optional<Thinning>& thinning,
                   std::optional<std::uint64_t> cap, std::int64_t now);

// Thinning by age, with an optional cap on their space (see Thinning in
// health_settings.h): per original file, every copy replaced less than
// all_days ago, then the newest of each day until daily_days, the newest of
// each week until weekly_days, none beyond; then, while the copies kept
// take more than `cap` bytes, the ones replaced longest ago go. Only files
// named as the store names old copies are ever removed, and only below the
// versions folder; the folders this empties go too. Throws, and forgets
// what went, as prune_versions.
PruneResult thin_versions(const std::filesystem::path& backup_dir, const std::optional<Thinning>& thinning,
                          std::optional<std::uint64_t> cap, bool dry_run, std::int64_t now,
                          const ForgetRemoved& forget = {});

// What the program prints of it.
std::string prune_report(const PruneResult& result, bool dry_run);

}  // namespace drisk
