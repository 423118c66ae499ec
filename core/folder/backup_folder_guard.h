#pragma once
// Keeps a backup disk that is not mounted from being filled on the wrong
// disk: the server leaves a marker file in every backup folder it uses and
// remembers those folders (outside config.json, whose format is fixed). A
// remembered folder without its marker is not used until the user chooses
// it again.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace drisk {

inline constexpr std::string_view FOLDER_MARKER = ".drisk-backup-folder";

// "drisk-server" in $XDG_STATE_HOME (if set and not empty), else in
// ~/.local/state.
std::filesystem::path state_dir();

// The user chose `folder` (--dir, the window's chooser): it may start anew.
void confirm_backup_folder(const std::filesystem::path& folder);

// A remembered folder without its marker. what() tells a terminal user how
// to go on (--dir); a window words its own way on from `problem`.
struct UnmountedFolderError : std::runtime_error {
    UnmountedFolderError(std::string problem_text, const std::string& command_line_advice);
    std::string problem;  // what is wrong, without advice
};

// Throws UnmountedFolderError when `folder` was used before and has lost
// its marker.
void check_backup_folder(const std::filesystem::path& folder);

// What the guard knows of a folder, for views that only read.
enum class FolderPresence {
    in_use,       // there, with its marker or never marked
    none_yet,     // not there and never used: nothing backed up yet
    missing,      // used before and not there now
    marker_gone,  // used before, there, but without its marker
};
FolderPresence backup_folder_presence(const std::filesystem::path& folder);

// After a start: the marker is in the folder (throws std::runtime_error with
// the system's text when it cannot be written) and the folder is
// remembered. Returns why it could not be remembered, else nothing: that
// costs only the protection, never the start.
std::string mark_backup_folder(const std::filesystem::path& folder);

// Why the state folder (records, remembered folders) cannot be used, with
// the system's text; empty when it can. Makes the folder if it is missing.
std::string state_folder_problem();

// The one log line that says what such a problem costs.
std::string state_folder_warning(const std::string& problem);

}  // namespace drisk
