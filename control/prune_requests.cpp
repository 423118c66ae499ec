/*
 * Checks the paths a one-off command says it removed, and drops from the index those that really
 * are gone. The index is reached through the open store when there is one, otherwise directly in
 * the folder. A malformed request throws before a single entry is forgotten.
 */
#include "control/prune_requests.h"

#include "core/retention/prune_versions.h"
#include "service/errors.h"
#include "service/store/digest_index.h"
#include "service/store/fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace drisk {

std::size_t forget_removed(const nlohmann::json& request, const std::shared_ptr<BackupStore>& store,
                           const std::string& backup_dir) {
    const auto it = request.find("paths");
    if (it == request.end() || !it->is_array()) throw std::runtime_error("\"paths\" lists the copies removed.");
    if (backup_dir.empty()) throw std::runtime_error("The service has no backup folder.");
    const Fd root(::open(backup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw StorageError(fmt::format("{}: {}", os_error_text(errno), backup_dir));
    std::vector<std::string> gone;
    for (const auto& p : *it) {
        if (!p.is_string()) throw std::runtime_error("\"paths\" lists the copies removed, as text.");
        const std::string& path = p.get_ref<const std::string&>();
        // Only old copies, and only those really gone: a current file's
        // entry, or a copy still there, is no one's to forget.
        struct stat st {};
        // A ".." part could lead a path that starts among the old copies back out to a current
        // file.
        if (!is_version_path(path) || path.find("/../") != std::string::npos || path.ends_with("/..")) continue;
        // Only ENOENT and ENOTDIR show that a copy is gone; after another error, such as EACCES,
        // its entry stays. Not following links makes a dangling link count as still there.
        if (::fstatat(root.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || (errno != ENOENT && errno != ENOTDIR))
            continue;
        gone.push_back(path);
    }
    if (store) {
        forget_through(store)(gone);
    } else {
        forget_in_index(root.get(), gone);
    }
    return gone.size();
}

}  // namespace drisk
