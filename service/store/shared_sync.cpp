/*
 * There is no sync thread: a caller that finds its target not yet done and nothing in flight runs
 * the next sync itself, for everyone waiting, and the others sleep until it finishes. Syncs are
 * numbered in order, and the waiter list serves to hand a failure to the callers it concerns.
 */
#include "service/store/shared_sync.h"

#include "service/store/file_ops.h"

#include <unistd.h>

#include <cerrno>

namespace drisk {

SharedSync::SharedSync(int fs, Env& env, std::function<int(int)> step)
    : fs_(fs),
      env_(env),
      step_(step ? std::move(step) : [&env](int fd) { return env.syncfs(fd) == 0 ? 0 : errno; }) {}

void SharedSync::sync() {
    Waiter me;
    {
        MutexLock lk(mu_);
        // Only a sync that begins after this call is sure to cover it; one
        // already running may still write some of its data back.
        me.target = started_ + 1;
        // With sync 5 running, the caller needs 6 but also takes an error from 5; with 5 finished,
        // both numbers are 6.
        me.first = in_flight_ ? started_ : me.target;
        me.next = waiters_;
        if (waiters_ != nullptr) waiters_->prev = &me;
        waiters_ = &me;
    }
    {
        MutexLock lk(mu_);
        while (done_ < me.target && me.error == 0) {
            if (in_flight_) {
                env_.wait(finished_, mu_);
                continue;
            }
            in_flight_ = true;
            const std::uint64_t mine = ++started_;
            // The step runs unlocked so that new callers can join the list meanwhile; in_flight_
            // keeps them from starting a second sync.
            mu_.unlock();
            const int err = step_(fs_);
            mu_.lock();
            in_flight_ = false;
            done_ = mine;
            if (err != 0) {
                for (Waiter* w = waiters_; w != nullptr; w = w->next) {
                    if (w->first <= mine && mine <= w->target && w->error == 0) w->error = err;
                }
            }
            finished_.notify_all();
        }
        // The entry lives on this stack, so it must leave the list before the function returns or
        // throws.
        if (me.prev != nullptr) me.prev->next = me.next;
        if (me.next != nullptr) me.next->prev = me.prev;
        if (waiters_ == &me) waiters_ = me.next;
    }
    if (me.error != 0) fail_storage(me.error);
}

}  // namespace drisk
