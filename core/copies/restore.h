#pragma once
// Getting files back: the copies of a phone's file or folder that were the
// current ones at a chosen moment, written into a folder outside the
// backup folder with their modification times. The backup folder is only
// read (see file_copies.h); the one code path for the window, the command
// line and the control socket.
#include "core/copies/file_copies.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

struct RestoreRequest {
    std::filesystem::path backup_dir;
    std::string phone;
    std::string path;  // a file or folder below the phone's folder; empty: the whole phone
    std::optional<std::int64_t> as_of;  // ns since 1970; empty: the current copies
    std::filesystem::path target;       // made when missing
    bool overwrite = false;             // replace files the target already holds
};

struct RestoreResult {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::vector<std::pair<std::string, std::string>> not_restored;  // path in the target, why
    // Restored as they are, though the digest index found them damaged:
    // path in the target, what differs. No intact copy of that moment is
    // kept, and the user should know before trusting it.
    std::vector<std::pair<std::string, std::string>> damaged;
};

// Files and bytes done so far of the total.
using RestoreProgress = std::function<void(std::int64_t files, std::int64_t files_total, std::int64_t bytes,
                                           std::int64_t bytes_total)>;

// The folder or file `path` lands in the target under its own name
// (Photos/2024 into DIR as DIR/2024/...; the whole phone as DIR/Phone/...).
// Throws std::runtime_error, before writing anything, when the target lies
// in the backup folder (links and relative paths resolved), cannot be made,
// or the path holds no file as of that moment.
//
// Threads: runs on the caller's thread to the end (the window and the
// control socket call it on a detached thread of their own); `progress` is
// called on that same thread, every few chunks and once per file, so it
// must hand its figures over to whoever shows them. It cannot be cancelled:
// it ends when every chosen file is written or left out. A file that fails
// midway is removed; but when the process ends during a restore (the window
// closed, the service stopped), the file being written stays in the target
// cut short, with its name and without its phone's time, beside the files
// already written in full; nothing in the backup folder is ever touched.
// Running it again with `overwrite` writes them all anew.
RestoreResult restore_files(const RestoreRequest& request, const RestoreProgress& progress = {});

// One copy of a file written as `dest` (its folder made when missing), with
// the same refusals as a restore; `overwrite` replaces a file already there.
// Throws std::runtime_error with the reason.
void save_copy(const std::filesystem::path& backup_dir, const FileCopy& copy, const std::filesystem::path& dest,
               bool overwrite);

// "Restored 12 files (3.4 MB) into DIR." and a line for each one left out
// or known damaged.
std::string restore_report(const RestoreResult& result, const std::filesystem::path& target);

}  // namespace drisk
