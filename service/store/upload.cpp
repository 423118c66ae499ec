#include "store/upload.h"

#include "errors.h"
#include "protocol.h"
#include "store/disk_space.h"
#include "store/file_ops.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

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
               std::int64_t announced)
    : store_(std::move(store)), device_(std::move(device)), path_(std::move(path)), dir_(std::move(folder.folder)),
      created_(std::move(folder.created)), space_checked_at_(announced > 0 ? announced : 0) {}

Upload::~Upload() { discard(); }

void Upload::open_temporary() {
    try {
        temp_name_ = fmt::format("{}{}{}", TEMP_PREFIX, to_hex(random_bytes(6)), TEMP_SUFFIX);
        temp_id_ = store_->register_temporary(dir_.get(), temp_name_);
        temp_ = Fd(::openat(dir_.get(), temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!temp_) fail_storage(errno);
        // The process began to end while the file was being made.
        if (!store_->is_registered(*temp_id_)) throw StorageError("the server is stopping");
    } catch (const std::exception& e) {
        error_ = e.what();
        if (temp_) {
            temp_.reset();
            ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
        }
        if (temp_id_) store_->unregister_temporary(*temp_id_);
        temp_id_.reset();
    }
}

void Upload::write(const char* data, std::size_t n) {
    while (temp_ && error_.empty() && n > 0) {
        const ssize_t done = ::write(temp_.get(), data, n);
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
    if (::fstatvfs(temp_.get(), &vfs) != 0) return;  // the announced-size check already passed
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

// Sets the phone's time (when known), syncs and closes: the file is complete
// on disk before anything refers to it. Runs only for content that will be
// placed; aborted, damaged or identical uploads skip the sync.
void Upload::finish_temporary(std::int64_t mtime_ms) {
    if (!temp_) return;
    if (error_.empty() && mtime_ms > 0) {
        const timespec times[2] = {{0, UTIME_NOW}, phone_time(mtime_ms)};
        if (::futimens(temp_.get(), times) != 0) error_ = os_error_text(errno);
    }
    if (error_.empty() && ::fsync(temp_.get()) != 0) error_ = os_error_text(errno);
    if (::close(temp_.release()) != 0 && error_.empty()) error_ = os_error_text(errno);
}

std::uint8_t Upload::place(const Digest& digest, std::int64_t mtime_ms) {
    if (!error_.empty()) throw StorageError(error_);
    const std::string& name = path_.file_name();
    struct stat folder {};
    if (::fstat(dir_.get(), &folder) != 0) fail_storage(errno);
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
        finish_temporary(mtime_ms);
        if (!error_.empty()) throw StorageError(error_);
        if (status == PUT_CHANGED) store_->keep_previous(device_, path_, dir_.get());
        if (!rename_no_replace(dir_.get(), temp_name_, dir_.get(), name)) {
            status = PUT_ERROR;  // something appeared meanwhile: decide again
            continue;
        }
        placed_ = true;
        store_->syncs_.sync(dir_.get(), folder);
        // A folder made for this file must survive a power loss with it.
        store_->sync_parents(created_);
    }
    if (status == PUT_ERROR) fail_storage(EEXIST);
    if (status == PUT_SAME && mtime_ms > 0) {
        const timespec times[2] = {{0, UTIME_NOW}, phone_time(mtime_ms)};
        if (::utimensat(dir_.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail_storage(errno);
    }
    return status;
}

void Upload::discard() {
    temp_.reset();
    if (temp_id_) {
        if (!placed_) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
        store_->unregister_temporary(*temp_id_);
        temp_id_.reset();
    }
    if (!placed_) store_->remove_unused_folders(created_);
}

}  // namespace drisk
