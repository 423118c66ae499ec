/*
 * Decides whether a backup folder may be used by comparing two traces of earlier use: a marker
 * file inside the folder and a list of folders kept in the state folder. Marking writes both,
 * checking refuses a listed folder whose marker is gone, and confirming takes the folder off the
 * list so that the next check passes. The list is read afresh from its file on each call; nothing
 * is cached in memory.
 */
#include "core/folder/backup_folder_guard.h"

#include "service/errors.h"
#include "core/folder/state_file.h"
#include "service/user_paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

namespace drisk {
namespace fs = std::filesystem;

namespace {

fs::path folders_file() { return state_dir() / "backup-folders.json"; }

// A missing list is an empty one, as on the first start.
std::set<std::string> remembered() {
    std::ifstream in(folders_file());
    if (!in) return {};
    try {
        const auto doc = nlohmann::json::parse(in);
        std::set<std::string> out;
        for (const auto& f : doc.at("folders")) out.insert(f.get<std::string>());
        return out;
    } catch (const std::exception&) {
        return {};  // a damaged list only loses the protection, never a start
    }
}

[[noreturn]] void fail(int err, const fs::path& where) {
    throw std::runtime_error(fmt::format("{}: {}", os_error_text(err), where.string()));
}

// Writes the whole list anew, so callers read it first and pass it back changed. The key "folders"
// must match the one read in remembered().
void remember(const std::set<std::string>& folders) {
    replace_state_file(folders_file(), nlohmann::json{{"folders", folders}}.dump(2));
}

// Every lookup and change of the list uses this form; a folder stored under another spelling would
// not be found again.
std::string key_of(const fs::path& folder) { return expand_and_absolute(folder.string()).string(); }

}  // namespace

fs::path state_dir() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const fs::path base = (xdg != nullptr && *xdg != '\0') ? fs::path(xdg) : home_dir() / ".local" / "state";
    return base / "drisk-server";
}

void confirm_backup_folder(const fs::path& folder) {
    auto folders = remembered();
    if (folders.erase(key_of(folder)) > 0) remember(folders);
}

// The base class is built before the member, so the text is still whole when it is joined with the
// advice and is moved only afterwards.
UnmountedFolderError::UnmountedFolderError(std::string problem_text, const std::string& command_line_advice)
    : std::runtime_error(problem_text + " " + command_line_advice), problem(std::move(problem_text)) {}

void check_backup_folder(const fs::path& folder) {
    const std::string key = key_of(folder);
    if (!remembered().contains(key)) return;
    struct stat st {};
    // lstat looks at the marker's own entry without following a link. Any failure, not just a
    // missing file, counts as the marker being gone.
    if (::lstat((fs::path(key) / FOLDER_MARKER).c_str(), &st) == 0) return;
    throw UnmountedFolderError(
        fmt::format("The backup folder {} was used before, but its marker file {} is gone: the disk that holds it "
                    "may not be mounted.",
                    key, FOLDER_MARKER),
        fmt::format("Mount it and start again; if this is meant to be a new backup folder, choose it again with "
                    "--dir {} once.",
                    key));
}

FolderPresence backup_folder_presence(const fs::path& folder) {
    const std::string key = key_of(folder);
    const bool used = remembered().contains(key);
    struct stat st {};
    if (::stat(key.c_str(), &st) != 0) {
        // Any other failure is the reader's to say, with the system's text.
        if (errno != ENOENT && errno != ENOTDIR) return FolderPresence::in_use;
        return used ? FolderPresence::missing : FolderPresence::none_yet;
    }
    // A folder not on the list is in use with or without a marker; only a listed one can have lost
    // it.
    if (!used || ::lstat((fs::path(key) / FOLDER_MARKER).c_str(), &st) == 0) return FolderPresence::in_use;
    return FolderPresence::marker_gone;
}

std::string mark_backup_folder(const fs::path& folder) {
    const std::string key = key_of(folder);
    const fs::path marker = fs::path(key) / FOLDER_MARKER;
    // An existing marker is simply opened and kept, so marking a folder at every start is
    // harmless.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail(errno, marker);
    ::close(fd);
    // The list comes after the marker: a folder remembered without one would be refused at the
    // next check.
    auto folders = remembered();
    try {
        if (folders.insert(key).second) remember(folders);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

std::string state_folder_problem() {
    const fs::path dir = state_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fmt::format("{}: {}", os_error_text(ec.value()), dir.string());
    // Creating and renaming files in a folder takes both write and search permission.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return fmt::format("{}: {}", os_error_text(errno), dir.string());
    return {};
}

std::string state_folder_warning(const std::string& problem) {
    return fmt::format("The state folder cannot be used ({}): backups are not recorded, and a backup disk that is not "
                       "mounted will not be noticed.",
                       problem);
}

}  // namespace drisk
