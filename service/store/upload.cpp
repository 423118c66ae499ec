#include "service/store/upload.h"

#include "service/errors.h"
#include "service/protocol.h"
#include "service/store/disk_space.h"
#include "service/store/file_ops.h"
#include "service/store/leftover_sweep.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

namespace drisk {

namespace {

// Placement is retried when an entry appears at the target between the
// decision and the rename (only a local user can cause that).
constexpr int PLACEMENT_ATTEMPTS = 3;

// Large files: writing back starts every 8 MiB while the rest still arrives,
// so the final fsync does not wait for the whole file at once.
constexpr std::int64_t WRITEBACK_STEP = 8 * 1048576;

// Past the announced size, free space is looked at again this often: a phone
// that announced little cannot eat the reserve.
constexpr std::int64_t SPACE_CHECK_STEP = 4 * 1048576;

timespec phone_time(std::int64_t mtime_ms) {
    return {static_cast<time_t>(mtime_ms / 1000), static_cast<long>((mtime_ms % 1000) * 1'000'000)};
}

}  // namespace

Upload::Upload(std::shared_ptr<BackupStore> store, std::string device, DevicePath path, FolderWalk folder,
               FolderId folder_id, std::int64_t announced)
    : store_(std::move(store)), device_(std::move(device)), path_(std::move(path)), dir_(std::move(folder.folder)),
      dir_id_(folder_id), made_(std::move(folder.made)), space_checked_at_(announced > 0 ? announced : 0) {}

Upload::~Upload() { discard(); }

void Upload::open_temporary() {
    try {
        if (store_->unnamed_temporaries()) {
            temp_ = Fd(store_->env().openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
            if (!temp_ && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail_storage(errno);
        }
        if (temp_) {
            temp_id_ = store_->register_temporary({});
        } else {
            open_named_temporary();
        }
    } catch (const std::exception& e) {
        error_ = e.what();
        temp_.reset();
        if (temp_id_) {
            if (!temp_name_.empty()) store_->env().unlinkat(dir_.get(), temp_name_.c_str(), 0);
            store_->unregister_temporary(*temp_id_);
        }
        temp_id_.reset();
    }
}

void Upload::open_named_temporary() {
    // A name that is free now, so that its record can never name a phone's
    // file: the file is made with O_EXCL below, and its name is ours only
    // once that succeeded.
    std::string id, name;
    for (int attempt = 0; attempt < 8 && name.empty(); ++attempt) {
        id = to_hex(random_bytes(6));
        struct stat st {};
        const std::string candidate = temporary_file_name(id);
        if (::fstatat(dir_.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) name = candidate;
    }
    if (name.empty()) fail_storage(EEXIST);
    temp_id_ = store_->register_temporary(id);
    store_->write_record(id, record_text(store_->device_folders(device_, path_)));
    temp_ = Fd(store_->env().openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!temp_) fail_storage(errno);
    temp_name_ = name;
    // The process began to end while the file was being made.
    if (!store_->name_temporary(*temp_id_, dir_.get(), name)) throw StorageError("the server is stopping");
}

void Upload::write(const char* data, std::size_t n) {
    while (temp_ && error_.empty() && n > 0) {
        const ssize_t done = store_->env().write(temp_.get(), data, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            error_ = os_error_text(errno);
            return;
        }
        data += done;
        n -= static_cast<std::size_t>(done);
        written_ += done;
    }
    if (!temp_ || !error_.empty()) return;
    check_space_while_receiving();
    start_writeback();
}

void Upload::check_space_while_receiving() {
    if (written_ - space_checked_at_ < SPACE_CHECK_STEP) return;
    space_checked_at_ = written_;
    struct statvfs vfs {};
    if (store_->env().fstatvfs(temp_.get(), &vfs) != 0) return;  // the announced-size check already passed
    if (auto low = space_shortfall(vfs, 0)) {
        error_ = *low;
        // Give the space back now rather than when the phone has finished.
        if (::ftruncate(temp_.get(), 0) == 0) written_ = flushed_ = dropped_ = 0;
    }
}

// Writeback of each step starts as soon as it is written; the step before
// it, by now on its way to the disk, is waited for and dropped from the
// page cache. A large upload then holds two steps of cache at most, writes
// into pages the machine has just freed instead of ever new ones (which
// costs the copy into the cache several times over on a virtual machine),
// and does not push the desktop's own files out of the cache. Errors are the
// final fsync's to report.
void Upload::start_writeback() {
    if (written_ - flushed_ < WRITEBACK_STEP) return;
    const int fd = temp_.get();
    ::sync_file_range(fd, flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
    if (flushed_ > dropped_) {
        ::sync_file_range(fd, dropped_, flushed_ - dropped_,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        ::posix_fadvise(fd, dropped_, flushed_ - dropped_, POSIX_FADV_DONTNEED);
        dropped_ = flushed_;
    }
    flushed_ = written_;
}

// Sets the phone's time (when known) and syncs: the file is complete on
// disk before anything refers to it. A named file is closed too (an
// unnamed one lives only as long as its descriptor). Runs only for content
// that will be placed; aborted, damaged or identical uploads skip the sync.
void Upload::finish_temporary(std::int64_t mtime_ms, bool shared) {
    if (!temp_) return;
    if (error_.empty() && mtime_ms > 0) {
        const timespec times[2] = {{0, UTIME_NOW}, phone_time(mtime_ms)};
        if (::futimens(temp_.get(), times) != 0) error_ = os_error_text(errno);
    }
    if (error_.empty()) {
        if (shared) {
            try {
                store_->shared_.sync();
            } catch (const StorageError& e) {
                error_ = e.what();
            }
        } else if (store_->env().fsync(temp_.get()) != 0) {
            error_ = os_error_text(errno);
        }
    }
    if (!temp_name_.empty()) {
        // Known by its identity from here on: the name is given away next.
        struct stat st {};
        if (::fstat(temp_.get(), &st) == 0) temp_file_ = FileId{st.st_dev, st.st_ino};
        if (::close(temp_.release()) != 0 && error_.empty()) error_ = os_error_text(errno);
    }
}

bool Upload::link_into_place() {
    // None is placed once the process has begun to end.
    std::shared_lock placing(store_->placing_);
    if (!temp_id_ || !store_->is_registered(*temp_id_)) throw StorageError("the server is stopping");
    const std::string& name = path_.file_name();
    if (!temp_name_.empty()) return rename_no_replace(store_->env(), dir_.get(), temp_name_, dir_.get(), name);
    if (!temp_) throw StorageError(error_.empty() ? "the temporary file is gone" : error_);
    // Kept open: its identity tells whether the name is still its own, should
    // the name have to go again.
    return link_unnamed(store_->env(), temp_.get(), dir_.get(), name);
}

void Upload::take_back() {
    placed_ = false;
    std::optional<FileId> mine = temp_file_;
    struct stat st {};
    if (temp_ && ::fstat(temp_.get(), &st) == 0) mine = FileId{st.st_dev, st.st_ino};
    if (!mine) return;
    // Only this upload's own file: the path's lock is held, so no other
    // upload can have placed one here meanwhile.
    const std::string& name = path_.file_name();
    if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == mine->dev &&
        st.st_ino == mine->ino) {
        ::unlinkat(dir_.get(), name.c_str(), 0);
        store_->index_taken_back(device_, path_);
    }
}

std::uint8_t Upload::place(const Digest& digest, std::int64_t mtime_ms) {
    if (!error_.empty()) throw StorageError(error_);
    const std::string& name = path_.file_name();
    struct stat folder {};
    if (::fstat(dir_.get(), &folder) != 0) fail_storage(errno);
    const BackupStore::Placing placing(*store_, folder);
    const bool shared = placing.shared();
    // One connection at a time decides and places a given file. The key is
    // the folder itself, so links between device folders share it.
    const auto guard = store_->locks_.lock(fmt::format("{}:{}/{}", folder.st_dev, folder.st_ino, name));

    std::uint8_t status = PUT_ERROR;
    for (int attempt = 0; attempt < PLACEMENT_ATTEMPTS && status == PUT_ERROR; ++attempt) {
        struct stat st {};
        if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail_storage(errno);
            status = PUT_NEW;
        } else if (!S_ISREG(st.st_mode)) {
            throw StorageError(S_ISLNK(st.st_mode) ? "path leads outside the backup folder"
                                                   : "a folder with that name already exists");
        } else if (file_sha256(dir_.get(), name) == digest) {
            status = PUT_SAME;
            break;
        } else {
            status = PUT_CHANGED;
        }
        finish_temporary(mtime_ms, shared);
        if (!error_.empty()) throw StorageError(error_);
        if (status == PUT_CHANGED) store_->keep_previous(device_, path_, dir_.get(), shared);
        if (!link_into_place()) {
            status = PUT_ERROR;  // something appeared meanwhile: decide again
            continue;
        }
        placed_ = true;
        // Queued at once, before the syncs, from the upload's own digest:
        // no extra read, and a crash loses at most a moment's writes.
        store_->index_placed(device_, path_, dir_.get(), digest, false);
    }
    if (status == PUT_ERROR) fail_storage(EEXIST);
    try {
        if (placed_) {
            if (shared) {
                store_->shared_.sync();
            } else {
                store_->syncs_.sync(dir_.get(), folder);
            }
        }
        // The folders on the way, whichever upload made them, are as durable
        // as the file before the phone hears of it.
        store_->make_durable(dir_.get(), folder, shared);
    } catch (const StorageError&) {
        // The phone hears of a failure: a file left under its name would
        // tell the phone's next check that it is stored.
        if (placed_) take_back();
        throw;
    }
    if (status == PUT_SAME) {
        if (mtime_ms > 0) {
            const timespec times[2] = {{0, UTIME_NOW}, phone_time(mtime_ms)};
            if (::utimensat(dir_.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail_storage(errno);
        }
        // The stored copy proved to hold the phone's content: intact, with
        // the phone's time.
        store_->index_placed(device_, path_, dir_.get(), digest, true);
    }
    return status;
}

void Upload::discard() {
    temp_.reset();
    if (temp_id_) {
        if (!placed_ && !temp_name_.empty()) store_->env().unlinkat(dir_.get(), temp_name_.c_str(), 0);
        store_->unregister_temporary(*temp_id_);
        temp_id_.reset();
    }
    if (holds_dir_) {
        store_->release_folder(dir_id_);
        holds_dir_ = false;
    }
    if (!placed_ && !made_.empty()) {
        const std::vector<std::string> folders = store_->device_folders(device_, path_);
        store_->remove_unused_folders(folders, made_);
    }
    made_.clear();
}

}  // namespace drisk
