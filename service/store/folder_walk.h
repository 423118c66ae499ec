#pragma once
// Opening folders below the backup folder one component at a time, each step
// relative to the folder descriptor of the step before, so that a folder
// swapped for a link between two steps can never lead outside. A real
// sub-folder is opened without following anything; a link is followed and
// accepted only when the folder it opened lies inside the backup folder,
// judged on that open folder itself rather than on a path text.
#include "store/fd.h"

#include <span>
#include <string>
#include <vector>

namespace drisk {

// The backup folder, opened once.
struct RootFolder {
    Fd fd;
    std::string real_path;  // where the open folder really is, links resolved
};

// A folder that one walk created, for removing it again (only while empty)
// when the upload it was made for places nothing.
struct CreatedFolder {
    Fd parent;
    std::string name;
};

struct FolderWalk {
    Fd folder;                           // open when error == 0 and !outside
    int error = 0;                       // errno of the step that failed
    bool outside = false;                // a link on the way leads out of the backup folder
    std::vector<CreatedFolder> created;  // outermost first
};

enum class WalkMode { look, create };

// Opens root/parts[0]/.../parts[n-1]. In create mode missing folders are made
// (mode 0777 less the umask); in look mode a missing one is error ENOENT.
FolderWalk walk_folders(const RootFolder& root, std::span<const std::string> parts, WalkMode mode);

// Removes the created folders, deepest first, as long as each is empty.
void remove_created(std::vector<CreatedFolder>& created);

// The real path of an open descriptor ("" when it cannot be told).
std::string real_path_of(int fd);

}  // namespace drisk
