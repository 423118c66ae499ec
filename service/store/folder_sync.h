#pragma once
// Durable renames with one folder fsync shared by many: when several
// connections place files in one folder at the same moment, one fsync that
// starts after all their renames covers them all. A caller returns only once
// an fsync that started after its call has finished, so nobody answers a
// phone before its file's name is on disk.
#include "service/env.h"
#include "service/thread_annotations.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <utility>

namespace drisk {

class FolderSync {
public:
    // Syncs and waits through `env`, which must outlive it.
    explicit FolderSync(Env& env = Env::system());

    // Makes every entry renamed into the open folder `dir` before this call
    // durable. Raises StorageError with the system's text when the fsync
    // that covers the call failed.
    void sync(int dir) EXCLUDES(mu_);
    // The same, for a caller that has already looked at the folder.
    void sync(int dir, const struct stat& folder) EXCLUDES(mu_);

private:
    struct Folder {
        std::uint64_t started = 0;  // fsyncs begun on this folder
        std::uint64_t done = 0;     // the latest one finished
        int done_error = 0;
        bool in_flight = false;
        int users = 0;
    };

    Env& env_;
    Mutex mu_;
    std::condition_variable_any finished_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Folder> folders_ GUARDED_BY(mu_);
};

}  // namespace drisk
