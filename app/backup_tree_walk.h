#pragma once
// Walking a folder of the backup tree without following a single link: each
// sub-folder is opened relative to its parent with O_NOFOLLOW.
#include <sys/stat.h>

#include <functional>
#include <string>

namespace drisk {

// Calls `visit` with the path relative to `dir` and the status of every
// entry below the open folder `dir` that is not a folder (regular files,
// links and the rest, none followed). Folders deeper than a few hundred
// levels are left alone. Returns false when `dir` cannot be read at all.
bool walk_tree(int dir, const std::function<void(const std::string& rel, int parent, const char* name,
                                                  const struct stat& st)>& visit);

}  // namespace drisk
