#pragma once
// Temporary upload files that a crash or a kill left behind. Where the file
// system can, an upload writes into a file without a name, which nothing
// can leave behind. Elsewhere it writes into a named file beside its target,
// whose place is first written down in the records folder, outside every
// device folder: only a file written down there is ever removed, so a
// phone's own file stays whatever it is called.
#include "service/store/folder_walk.h"

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drisk {

// Directly in the backup folder, where no device folder can be (their names
// never begin with a dot).
inline constexpr std::string_view TEMPORARIES_DIR = ".drisk-temporary-files";

// A record is named by the 12 lower-case hexadecimal digits of its temporary
// file's name and holds the folders leading to that file, from the backup
// folder, each ended by a NUL.
std::string temporary_file_name(std::string_view id);
std::string record_text(std::span<const std::string> folders);

// Removes the temporary file of every record and the record, when no other
// process uses the folder. Returns how many files went.
std::size_t sweep_leftovers(const RootFolder& root);

// The temporary files that records name, as paths relative to the backup
// folder ("Phone/Photos/.drisk-0123456789ab.part"): files still being
// received, not stored ones.
std::set<std::string> temporary_files_in_flight(int root);

}  // namespace drisk
