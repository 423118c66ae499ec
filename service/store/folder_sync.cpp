/*
 * Lets concurrent callers on one folder, keyed by device and inode, share fsyncs: one thread runs
 * the call with the mutex released while the others wait for a late enough one.
 */
#include "service/store/folder_sync.h"

#include "service/store/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace drisk {

FolderSync::FolderSync(Env& env) : env_(env) {}

void FolderSync::sync(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) fail_storage(errno);
    sync(dir, st);
}

void FolderSync::sync(int dir, const struct stat& st) {
    const auto key = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));

    int error = 0;
    {
        MutexLock lk(mu_);
        Folder& f = folders_[key];
        ++f.users;
        // Only an fsync that begins after this call is sure to cover it.
        const std::uint64_t target = f.started + 1;
        for (;;) {
            // With fsync 3 still running, a newcomer's target is 4: the end of 3 only wakes it,
            // and one waiter then runs 4 for all.
            if (f.done >= target) {
                error = f.done_error;
                break;
            }
            if (!f.in_flight) {
                f.in_flight = true;
                const std::uint64_t mine = ++f.started;
                mu_.unlock();
                const int err = env_.fsync(dir) == 0 ? 0 : errno;
                mu_.lock();
                f.in_flight = false;
                f.done = mine;
                f.done_error = err;
                finished_.notify_all();
                continue;
            }
            env_.wait(finished_, mu_);
        }
        // The count keeps the entry, and so the reference f, valid while the mutex is released;
        // the last user erases it.
        if (--f.users == 0) folders_.erase(key);
    }
    if (error != 0) fail_storage(error);
}

}  // namespace drisk
