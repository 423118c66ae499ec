#pragma once
// File-system steps of storing uploads, each raising StorageError with the
// system's text ("No space left on device") when it fails.
#include "crypto.h"

#include <filesystem>
#include <string>

namespace drisk {

// Creates the folder and any missing parents (like mkdir -p).
void make_folders(const std::filesystem::path& dir);

// Makes renames into `dir` durable: fsync on the folder itself.
void sync_folder(const std::filesystem::path& dir);

// Renames `from` to `to` unless `to` exists. Returns false (and moves nothing)
// when `to` exists; never replaces an entry. Uses RENAME_NOREPLACE, falling
// back to link+unlink on file systems without it.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// SHA-256 of a stored regular file, read in 1 MiB blocks, without following a
// link at the path itself.
Digest file_sha256(const std::filesystem::path& path);

// A reusable 1 MiB buffer owned by the calling thread (one per connection).
char* thread_buffer();

}  // namespace drisk
