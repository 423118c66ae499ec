#pragma once
// Opening folders below the backup folder one component at a time, each step
// relative to the folder descriptor of the step before, so that a folder
// swapped for a link between two steps can never lead outside. A real
// sub-folder is opened without following anything; a link is followed and
// accepted only when the folder it opened lies inside the backup folder,
// judged on that open folder itself rather than on a path text.
#include "service/env.h"
#include "service/store/fd.h"

#include <sys/stat.h>

#include <compare>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace drisk {

// The backup folder, opened once.
struct RootFolder {
    Fd fd;
    std::string real_path;  // where the open folder really is, links resolved
};

// Which folder: the same on every descriptor of it and whatever path led
// there.
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const FolderId&) const = default;
};
FolderId folder_id(const struct stat& st);

// A folder that one walk made, for making its entry durable and for removing
// it again (only while empty) when the upload it was made for places
// nothing. No descriptor is kept, however many levels a path makes.
struct MadeFolder {
    std::size_t level = 0;  // index of its name in the walk's parts
    FolderId id;
    FolderId parent;
};

struct FolderWalk {
    Fd folder;                     // open when error == 0 and !outside
    int error = 0;                 // errno of the step that failed
    bool outside = false;          // a link on the way leads out of the backup folder
    std::vector<MadeFolder> made;  // outermost first
};

enum class WalkMode { look, create };

// Makes the missing folder `name` in `parent` (mode 0777 less the umask) and
// fills `made` with its status: 0, or the errno of the step that failed.
using FolderMaker = std::function<int(int parent, const char* name, struct stat& made)>;
int make_folder(int parent, const char* name, struct stat& made);

// Opens root/parts[0]/.../parts[n-1] with two descriptors at a time. In
// create mode missing folders are made by `make`; in look mode a missing one
// is error ENOENT.
FolderWalk walk_folders(const RootFolder& root, std::span<const std::string> parts, WalkMode mode,
                        const FolderMaker& make = make_folder);

// Removes the folders a walk of `parts` made, deepest first, by calling
// `remove_one` with the open parent of each (which it must still be); stops
// at the first that it does not remove. Holds two descriptors at a time.
using RemoveFolder = std::function<bool(int parent, const std::string& name, const MadeFolder& made)>;
void remove_made(Env& env, const RootFolder& root, std::span<const std::string> parts, const std::vector<MadeFolder>& made,
                 const RemoveFolder& remove_one);

// The real path of an open descriptor ("" when it cannot be told).
std::string real_path_of(int fd);

}  // namespace drisk
