/*
 * Thins a folder's old copies as the settings ask and reports the outcome twice: as lines appended
 * to a list on disk and as one sentence for the caller. The thinning runs first, and its result
 * feeds the summary, the note on the digest index and the list. The list's path is derived from
 * the folder's path alone, so the writer and the summary name the same file without sharing state.
 */
#include "core/retention/retention.h"

#include "core/folder/backup_folder_guard.h"
#include "service/byte_text.h"
#include "service/crypto.h"
#include "service/errors.h"
#include "service/local_time.h"
#include "service/log_text.h"
#include "service/protocol.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace drisk {
namespace fs = std::filesystem;

fs::path removed_versions_path(const fs::path& backup_dir) {
    // Made absolute and normalised as text, so /data/a/../b and /data/b share one list; links are
    // not resolved. The name keeps 16 hex digits, the first 8 bytes of the hash.
    const std::string key = fs::absolute(backup_dir).lexically_normal().string();
    return state_dir() / fmt::format("removed-versions-{}.txt", to_hex(as_bytes(sha256(key))).substr(0, 16));
}

void record_removed(const fs::path& backup_dir, const PruneResult& result, std::int64_t now) {
    if (result.removed.empty()) return;
    const fs::path path = removed_versions_path(backup_dir);
    std::error_code ec;
    // An error here is left to the open below, which then fails and throws.
    fs::create_directories(path.parent_path(), ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(fmt::format("{}: {}", os_error_text(errno), path.string()));
    const std::string stamp = local_time(now, "%Y-%m-%d %H:%M:%S");
    std::string text;
    for (const auto& [rel, size] : result.removed)
        text += fmt::format("{}  {}/{}  {}\n", stamp, VERSIONS_DIR, log_text(rel), size);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (!ok) throw std::runtime_error(fmt::format("{}: {}", os_error_text(err), path.string()));
}

std::string retention_summary(const fs::path& backup_dir, const PruneResult& r) {
    if (r.removed.empty() && r.failed.empty()) return {};
    std::string out = fmt::format("Old copies thinned: {} removed, {} freed", r.removed.size(), byte_count_text(r.freed));
    if (!r.failed.empty()) out += fmt::format(", {} could not be removed ({})", r.failed.size(), log_text(r.failed.front()));
    return out + fmt::format("; the list is in {}.", removed_versions_path(backup_dir).string());
}

std::string apply_retention(const fs::path& backup_dir, const HealthSettings& settings, std::int64_t now,
                            const ForgetRemoved& forget) {
    if (!settings.retention_on() || backup_folder_presence(backup_dir) != FolderPresence::in_use) return {};
    try {
        const PruneResult r = thin_versions(backup_dir, settings.thinning, settings.versions_cap, false, now, forget);
        std::string line = retention_summary(backup_dir, r);
        if (const std::string problem = index_problem_text(r); !problem.empty()) line += " " + problem;
        // The copies are already gone by now, so a list that can't be written only adds to the
        // line; the outer catch would lose the summary.
        try {
            record_removed(backup_dir, r, now);
        } catch (const std::exception& e) {
            line += fmt::format(" The list could not be written: {}", e.what());
        }
        return line;
    } catch (const std::exception& e) {
        return fmt::format("Old copies could not be thinned: {}", e.what());
    }
}

}  // namespace drisk
