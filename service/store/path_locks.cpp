/*
 * A guard waits until its key is missing from the shared set, inserts it, and erases it when
 * destroyed.
 */
#include "service/store/path_locks.h"

namespace drisk {

PathLocks::Guard::Guard(PathLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {
    MutexLock lk(locks_.mu_);
    while (locks_.held_.contains(key_)) locks_.released_.wait(locks_.mu_);
    locks_.held_.insert(key_);
}

PathLocks::Guard::~Guard() {
    {
        MutexLock lk(locks_.mu_);
        locks_.held_.erase(key_);
    }
    // Waiters for different keys share one condition, so waking just one could pick the wrong one.
    locks_.released_.notify_all();
}

}  // namespace drisk
