#pragma once
// File-system steps of storing, each relative to an open folder and each
// raising StorageError with the system's text ("No space left on device").
#include "service/crypto.h"
#include "service/env.h"

#include <string>

namespace drisk {

// Renames dir/from to to_dir/to unless that name exists. Returns false (and
// moves nothing) when it exists; never replaces an entry. Uses
// RENAME_NOREPLACE, falling back to link+unlink where the file system lacks it.
bool rename_no_replace(Env& env, int from_dir, const std::string& from, int to_dir, const std::string& to);

// Gives the file without a name open as `fd` (O_TMPFILE) the name `to` in
// `dir`. Returns false (and names nothing) when that name exists; never
// replaces an entry.
bool link_unnamed(Env& env, int fd, int dir, const std::string& to);

// SHA-256 of the regular file `name` in `dir`, read in 1 MiB blocks, without
// following a link at the name itself.
Digest file_sha256(int dir, const std::string& name);

// [[noreturn]] helper: StorageError with the system's text for `err`.
[[noreturn]] void fail_storage(int err);

}  // namespace drisk
