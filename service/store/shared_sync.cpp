#include "service/store/shared_sync.h"

#include "service/store/file_ops.h"

#include <unistd.h>

#include <cerrno>

namespace drisk {

SharedSync::SharedSync(int fs, std::function<int(int)> syncfs, std::function<void(std::size_t)> waiting)
    : fs_(fs),
      syncfs_(syncfs ? std::move(syncfs) : [](int fd) { return ::syncfs(fd) == 0 ? 0 : errno; }),
      waiting_(std::move(waiting)) {}

void SharedSync::sync() {
    Waiter me;
    std::size_t waiting = 0;
    {
        MutexLock lk(mu_);
        // Only a sync that begins after this call is sure to cover it; one
        // already running may still write some of its data back.
        me.target = started_ + 1;
        me.first = in_flight_ ? started_ : me.target;
        me.next = waiters_;
        if (waiters_ != nullptr) waiters_->prev = &me;
        waiters_ = &me;
        waiting = ++count_;
    }
    if (waiting_) waiting_(waiting);
    {
        MutexLock lk(mu_);
        while (done_ < me.target && me.error == 0) {
            if (in_flight_) {
                finished_.wait(mu_);
                continue;
            }
            in_flight_ = true;
            const std::uint64_t mine = ++started_;
            mu_.unlock();
            const int err = syncfs_(fs_);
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
        if (me.prev != nullptr) me.prev->next = me.next;
        if (me.next != nullptr) me.next->prev = me.prev;
        if (waiters_ == &me) waiters_ = me.next;
        --count_;
    }
    if (me.error != 0) fail_storage(me.error);
}

}  // namespace drisk
