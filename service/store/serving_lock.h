#pragma once
// One server per backup folder, whichever user, session or front end starts
// it: a lock (an open file description lock) on a file inside the folder,
// held while a server serves it. The kernel lets go of it when the holder
// dies, so a crashed server never blocks the next one, and a server that
// holds it knows that no other process writes into the folder.
//
// The file also says who holds it (PID, host, where its faces reach it);
// that text is only a hint, read from a file that others may write. The
// holder's user is the file's owner, which only the system can set.
//
// Within one process the lock is shared: servers of one folder in one
// process share its store and its locks anyway.
#include "service/store/folder_walk.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace drisk {

inline constexpr std::string_view SERVING_LOCK_FILE = ".drisk-server.lock";

// Who serves a folder, as far as it can be told.
struct FolderServer {
    std::int64_t pid = 0;  // 0: not said
    std::int64_t uid = -1;
    std::string user;     // the lock file owner's name, else "user ID N"
    std::string host;     // as written by the holder, unchecked
    std::string contact;  // where its faces reach it, as written, unchecked
};

// Another process serves the folder. what() is a whole sentence.
struct FolderBusyError : std::runtime_error {
    FolderBusyError(const std::string& text, FolderServer who) : std::runtime_error(text), holder(std::move(who)) {}
    FolderServer holder;
};

class ServingLock {
public:
    // Takes the lock of the folder open as `folder` (shown as `shown`), or
    // shares the one this process holds already. `contact` is written into
    // the file for finders (a face of another session). Throws
    // FolderBusyError when another process holds it, StorageError with the
    // system's text when the lock file cannot be used. Empty when the file
    // system has no locks at all.
    static std::shared_ptr<ServingLock> take(int folder, const std::filesystem::path& shown,
                                             const std::string& contact = {});
    ~ServingLock();
    ServingLock(const ServingLock&) = delete;
    ServingLock& operator=(const ServingLock&) = delete;

private:
    explicit ServingLock(FolderId id) : id_(id) {}
    FolderId id_;  // its entry in the process's locks
};

// The process that serves `folder`, when one does (this one included).
// Takes nothing and writes nothing; any doubt reads as "nobody".
std::optional<FolderServer> folder_server(const std::filesystem::path& folder);

// "PID 4242 of user ann on host desk": what can be told of a holder, its
// own texts escaped.
std::string holder_text(const FolderServer& who);

}  // namespace drisk
