#pragma once
// One syncfs shared by every upload waiting at the same moment (group
// commit): with many phones at once, one sync of the whole file system
// costs the kernel less than one fsync per file and one per folder. A caller
// returns only once a sync that STARTED after its call has finished, so
// nothing written or renamed before the call is answered before it is on
// disk.
//
// A failed sync fails every caller it was to cover, and also every caller
// that was already waiting while it ran: that sync may have written back
// the caller's data, and the file system reports a writeback error only
// once.
//
// Threads: any number of callers at once.
#include "service/env.h"
#include "service/thread_annotations.h"

#include <condition_variable>
#include <cstdint>
#include <functional>

namespace drisk {

class SharedSync {
public:
    // `step` syncs the file system holding the descriptor `fs` and returns
    // 0 or an errno; by default the Env's syncfs. Callers wait through `env`,
    // which must outlive it.
    explicit SharedSync(int fs, Env& env = Env::system(), std::function<int(int)> step = nullptr);

    // Returns once a sync that began after this call has finished. Raises
    // StorageError with the system's text when a sync that covered the call,
    // or ran while it waited, failed.
    void sync() EXCLUDES(mu_);

private:
    struct Waiter {
        std::uint64_t first = 0;   // the first sync that may touch its data
        std::uint64_t target = 0;  // the sync that covers it
        int error = 0;
        Waiter* next = nullptr;
        Waiter* prev = nullptr;
    };

    const int fs_;
    Env& env_;
    const std::function<int(int)> step_;
    Mutex mu_;
    std::condition_variable_any finished_;
    std::uint64_t started_ GUARDED_BY(mu_) = 0;  // syncs begun
    std::uint64_t done_ GUARDED_BY(mu_) = 0;     // the latest one finished
    bool in_flight_ GUARDED_BY(mu_) = false;
    Waiter* waiters_ GUARDED_BY(mu_) = nullptr;  // a list through the callers' own stacks
};

}  // namespace drisk
