#pragma once
// Every copy of a phone's files that the backup folder holds: the current
// one in the phone's folder and the older ones moved aside into
// .previous-versions, with when each was stored and replaced. Read only:
// nothing is opened for writing, no link is followed, and folders are read
// without touching their access times where the system allows.
//
// When a copy was replaced is the change time that the move into the
// versions folder gives it (a rename sets it on ext4, xfs, btrfs and tmpfs
// alike), and a copy was stored when the one before it was replaced. A copy
// with no older one was stored at the latest at its own change time. A time
// that cannot be read this way is inferred and said to be.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

struct FileCopy {
    std::string stored_path;  // below the backup folder, "/" between the parts
    bool current = false;     // the copy in the phone's folder
    std::int64_t size = 0;
    std::int64_t phone_time = 0;  // its modification time on the phone, ns since 1970
    // When it arrived; empty when nothing tells (the oldest copy of a file).
    std::optional<std::int64_t> stored;
    bool stored_inferred = false;
    // When a newer copy took its place; empty for the current copy.
    std::optional<std::int64_t> replaced;
    bool replaced_inferred = false;
    // Intact (true) or damaged or gone (false), as the digest index last
    // found it; empty when the index has not read this file as it is now.
    std::optional<bool> intact;
    std::string damage;  // what differs, when not intact
};

// A file's copies, oldest first; the current one, when there is one, last.
using FileCopies = std::vector<FileCopy>;

struct PhoneCatalog {
    // By path below the phone's folder ("Photos/a.jpg").
    std::map<std::string, FileCopies> files;
    std::vector<std::string> problems;  // what could not be read, and why
};

// The copies of every file of `phone` below `folder` ("" for all of them).
// Throws std::runtime_error when the backup folder cannot be opened, or
// `phone` or `folder` is not a plain name or relative path.
PhoneCatalog read_catalog(const std::filesystem::path& backup_dir, const std::string& phone,
                          const std::string& folder = {});

// The copy that was the current one at `when` (ns since 1970): the oldest
// copy replaced after it, else the current one; none when the file was
// stored only later, or its last copy was replaced by nothing still here.
const FileCopy* copy_as_of(const FileCopies& copies, std::int64_t when);

// "2024-05-01 13:45:10" in local time, for listings.
std::string local_time_text(std::int64_t ns);
// The instant a restore "as of" a chosen moment looks at: the last
// nanosecond of the chosen second (seconds since 1970), or of its minute
// when only the minute was chosen, so that a copy stored during it counts.
enum class ChosenTo { second, minute };
std::int64_t as_of_instant(std::int64_t seconds, ChosenTo chosen = ChosenTo::second);
// "YYYY-MM-DD HH:MM[:SS]" in local time to its as-of instant; empty when it
// is not such a time.
std::optional<std::int64_t> parse_local_time(const std::string& text);

// The listing of `drisk-server --versions`: a table, or JSON.
std::string copies_table(const std::string& phone, const std::string& path, const FileCopies& copies);
std::string copies_json(const std::string& phone, const std::string& path, const FileCopies& copies);

}  // namespace drisk
