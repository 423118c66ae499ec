#pragma once
// One lock per stored file, shared by every connection on a backup folder:
// two phones storing the same file take turns, so neither replaces what the
// other just stored.
#include "service/thread_annotations.h"

#include <condition_variable>
#include <set>
#include <string>

namespace drisk {

class PathLocks {
public:
    class Guard {
    public:
        Guard(PathLocks& locks, std::string key) EXCLUDES(locks.mu_);
        ~Guard() EXCLUDES(locks_.mu_);
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        PathLocks& locks_;
        std::string key_;
    };

    // Blocks until no other holder has `key`.
    Guard lock(std::string key) EXCLUDES(mu_) { return Guard(*this, std::move(key)); }

private:
    Mutex mu_;
    std::condition_variable_any released_;
    std::set<std::string> held_ GUARDED_BY(mu_);
};

}  // namespace drisk
