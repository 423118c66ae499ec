#pragma once
// Walking a folder of the backup tree without following a single link: each
// sub-folder is opened relative to its parent with O_NOFOLLOW.
#include <functional>
#include <string>

namespace drisk {

// Calls `visit` for every entry below the open folder `dir` that is not a
// folder (regular files, links and the rest, none followed), with its path
// relative to `dir`, the descriptor of its folder, its name and its type
// (DT_REG, DT_LNK, ...; never DT_UNKNOWN). Any depth is walked with a small,
// fixed number of descriptors: `parent` is valid only during the call. A
// folder renamed or removed during the walk may be left out. Returns false
// when `dir` cannot be read at all.
using TreeVisitor = std::function<void(const std::string& rel, int parent, const char* name, unsigned char type)>;
bool walk_tree(int dir, const TreeVisitor& visit);

}  // namespace drisk
