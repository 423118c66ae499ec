#pragma once
// Finds the files to back up below the folders named on the command line.
// Links are never followed inside a tree; only regular files are kept. Each
// folder's own name becomes the first component of its files' device paths,
// so that no file ever lands directly in the device folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace drisk::client {

struct LocalFile {
    std::string local;            // where it is on this computer
    std::string device_path;      // how the server names it: "Pictures/2024/a.jpg"
    std::int64_t size = 0;
    std::int64_t mtime_ms = 0;    // milliseconds since 1970, as the protocol wants
};

// Something below a folder that cannot be backed up, and why.
struct WalkProblem {
    std::string path;
    std::string reason;
};

struct WalkResult {
    std::vector<LocalFile> files;
    std::vector<WalkProblem> problems;  // each one is a file (or folder) not backed up
    std::int64_t count = 0;             // regular files found
    std::int64_t skipped = 0;           // links, devices, pipes, sockets: not regular files
    std::int64_t bytes = 0;             // sum of the files' sizes
};

// A folder argument that cannot be the top of a backup (not a folder, no
// usable name, a name beginning with a dot, two folders of the same name).
struct FolderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The first component of a folder's device paths: its own name, also for
// "." or "photos/" ("photos"). Throws FolderError when there is none.
std::string top_name(const std::filesystem::path& folder);

// The first components for the folders, in order. Throws FolderError for a
// folder argument that cannot be sent.
std::vector<std::string> check_folders(const std::vector<std::filesystem::path>& folders);

// What a walk reports as it goes, on the walking thread.
struct WalkVisitor {
    std::function<void(LocalFile&&)> file;
    std::function<void(const WalkProblem&)> problem;  // may be empty
    std::function<bool()> keep_going;                 // may be empty; false stops the walk
};

// Walks every folder in order; the files of each folder come sorted by name,
// depth first. Throws FolderError like check_folders. Returns the totals
// (`files` stays empty: they went to the visitor).
WalkResult walk_folders(const std::vector<std::filesystem::path>& folders, const WalkVisitor& visitor);

// The same, collecting the files.
WalkResult walk_folders(const std::vector<std::filesystem::path>& folders);

// Milliseconds since 1970 from a file's status times.
std::int64_t mtime_ms_of(std::int64_t seconds, long nanoseconds);

}  // namespace drisk::client
