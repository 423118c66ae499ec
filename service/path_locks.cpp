/*
 * Holds a key in a shared set for each guard's lifetime; others wanting it wait.
 */
#include "path_locks.h"

namespace drisk {

PathLocks::Guard::Guard(PathLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {
    std::unique_lock lk(locks_.mu_);
    locks_.released_.wait(lk, [&] { return !locks_.held_.contains(key_); });
    locks_.held_.insert(key_);
}

PathLocks::Guard::~Guard() {
    {
        std::lock_guard lk(locks_.mu_);
        locks_.held_.erase(key_);
    }
    // Waiters for different keys share this condition, so all must recheck.
    locks_.released_.notify_all();
}

}  // namespace drisk
