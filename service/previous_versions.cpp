// Moving a stored copy aside before a changed version takes its place.
#include "previous_versions.h"

#include "backup_server.h"
#include "device_paths.h"
#include "errors.h"
#include "protocol.h"
#include "storage_fs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

namespace drisk {
namespace fs = std::filesystem;

namespace {

// More candidates than this for one stamp means something is wrong.
constexpr int MAX_CANDIDATES = 100000;

}  // namespace

std::optional<std::string> version_stamp(std::time_t when) {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return std::nullopt;
    const long year = static_cast<long>(local.tm_year) + 1900;
    if (year < 1 || year > 9999) return std::nullopt;
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local) == 0) return std::nullopt;
    return std::string(text);
}

std::string version_name(std::string_view name, std::string_view stamp, int n) {
    const std::size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string_view::npos && name.find_first_not_of('.') < dot;
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    if (n <= 1) return fmt::format("{} ({}){}", stem, stamp, ext);
    return fmt::format("{} ({}) {}{}", stem, stamp, n, ext);
}

void BackupServer::_keep_previous(const std::string& device, const std::vector<std::string>& parts,
                                  const fs::path& dest) {
    fs::path versions = backup_dir_ / VERSIONS_DIR / device;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) versions /= parts[i];
    if (!inside(versions, backup_dir_)) throw StorageError("versions path leads outside the backup folder");
    make_folders(versions);

    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) throw StorageError(os_error_text(errno));
    const auto stamp = version_stamp(st.st_mtim.tv_sec);
    if (!stamp) throw StorageError("the stored file's modification time has no calendar date");

    for (int n = 1; n <= MAX_CANDIDATES; ++n) {
        const fs::path candidate = versions / version_name(parts.back(), *stamp, n);
        struct stat taken {};
        // A dangling link counts as taken; a name that cannot be tested as free.
        if (::lstat(candidate.c_str(), &taken) == 0) continue;
        // The name may have been taken since the test: then try the next one.
        if (rename_no_replace(dest, candidate)) {
            sync_folder(versions);
            return;
        }
    }
    throw StorageError("no free name in the versions folder");
}

}  // namespace drisk
