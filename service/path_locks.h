#pragma once
// One lock per target path, shared by all connections: two phones storing the
// same path take turns, so neither replaces what the other just stored.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace drisk {

class PathLocks {
public:
    class Guard {
    public:
        Guard(PathLocks& locks, std::string key);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        PathLocks& locks_;
        std::string key_;
    };

    // Blocks until no other holder has `key`.
    Guard lock(std::string key) { return Guard(*this, std::move(key)); }

private:
    std::mutex mu_;
    std::condition_variable released_;
    std::set<std::string> held_;  // guarded by mu_
};

}  // namespace drisk
