// One upload: announce, pre-checks, chunked transfer into a temporary file
// beside the target, digest check, then placement that never removes a stored
// file (a differing stored copy moves to the versions folder first).
#include "backup_server.h"
#include "byte_text.h"
#include "crypto.h"
#include "device_paths.h"
#include "errors.h"
#include "protocol.h"
#include "storage_fs.h"
#include "wire.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace drisk {
namespace fs = std::filesystem;

namespace {

// Placement is retried when an entry appears at the target between the
// decision and the rename (only a local user can cause that).
constexpr int PLACEMENT_ATTEMPTS = 3;

constexpr off_t WRITEBACK_STEP = 8 * 1048576;

void refuse(Wire& w, std::string_view reason) { w.send(pack_u8(PUT_ERROR), Wire::s(reason)); }

// The temporary file: closed and removed on every way out unless placed.
class TempFile {
public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) error_ = os_error_text(errno);
        created_ = fd_ >= 0;
    }
    ~TempFile() { discard(); }

    // Closes and removes the file unless it was placed. Runs before every
    // answer, so a phone that got its answer never leaves a temporary file.
    void discard() {
        close_quietly();
        if (created_ && !placed_) ::unlink(path_.c_str());
        created_ = false;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Writes unless a write already failed; the first failure is remembered.
    void write(const char* data, std::size_t n) {
        while (fd_ >= 0 && error_.empty() && n > 0) {
            const ssize_t done = ::write(fd_, data, n);
            if (done < 0) {
                if (errno == EINTR) continue;
                error_ = os_error_text(errno);
                return;
            }
            data += done;
            n -= static_cast<std::size_t>(done);
            written_ += done;
        }
        start_writeback();
    }

    // Sets the phone's time (when known), syncs and closes: the file is
    // complete on disk before anything refers to it. Runs only for content
    // that will be placed; aborted, damaged or identical uploads skip the sync.
    void finish(std::int64_t mtime_ms) {
        if (fd_ < 0) return;
        if (error_.empty() && mtime_ms > 0) {
            const timespec times[2] = {{0, UTIME_NOW}, phone_time(mtime_ms)};
            if (::futimens(fd_, times) != 0) error_ = os_error_text(errno);
        }
        if (error_.empty() && ::fsync(fd_) != 0) error_ = os_error_text(errno);
        if (::close(std::exchange(fd_, -1)) != 0 && error_.empty()) error_ = os_error_text(errno);
    }

    static timespec phone_time(std::int64_t mtime_ms) {
        return {static_cast<time_t>(mtime_ms / 1000), static_cast<long>((mtime_ms % 1000) * 1'000'000)};
    }

    const std::string& error() const { return error_; }
    const fs::path& path() const { return path_; }
    void mark_placed() { placed_ = true; }

private:
    // Large files: start writing back every 8 MiB while the rest still
    // arrives, so the final fsync does not wait for the whole file at once.
    // Only a hint to the kernel; the fsync in finish() reports any failure.
    void start_writeback() {
        if (fd_ < 0 || written_ - flushed_ < WRITEBACK_STEP) return;
        ::sync_file_range(fd_, flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
        flushed_ = written_;
    }

    void close_quietly() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    fs::path path_;
    int fd_ = -1;
    bool created_ = false;
    bool placed_ = false;
    std::string error_;
    off_t written_ = 0;
    off_t flushed_ = 0;
};

std::optional<std::string> precheck(const fs::path& backup_dir, const fs::path& target, const fs::path& resolved_parent,
                                    std::int64_t size) {
    const fs::path parent = target.parent_path();
    if (!resolved_inside(resolved_parent.string(), resolve_path(backup_dir).string())) {
        return "path leads outside the backup folder";
    }
    try {
        make_folders(parent);
    } catch (const StorageError& e) {
        return e.what();
    }
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return "path leads outside the backup folder";
        if (!S_ISREG(st.st_mode)) return "a folder with that name already exists";
    }
    struct statvfs vfs {};
    if (::statvfs(parent.c_str(), &vfs) != 0) return os_error_text(errno);
    const auto free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const auto reserve = static_cast<std::uint64_t>(SPACE_RESERVE);
    if (size > 0 && (free_bytes < reserve || free_bytes - reserve < static_cast<std::uint64_t>(size))) {
        const auto shown = free_bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                              : static_cast<std::int64_t>(free_bytes);
        return fmt::format("not enough disk space ({} free)", byte_count_text(shown));
    }
    return std::nullopt;
}

}  // namespace

void BackupServer::_put(Wire& w, const std::string& device, const fs::path& dev_dir, Stats& stats) {
    const std::string path = w.string();
    const std::int64_t size = w.i64();
    const std::int64_t mtime_ms = w.i64();

    const auto parts = safe_parts(path);
    if (!parts) {
        ++stats.errors;
        refuse(w, "Invalid file path.");
        return;
    }
    const fs::path target = dev_dir / path;
    const fs::path parent = target.parent_path();
    // Resolved once: for the containment test and as the key of the path lock.
    // Folders created below it later are not links, so it stays valid.
    const fs::path resolved_parent = resolve_path(parent);
    if (auto reason = precheck(backup_dir_, target, resolved_parent, size)) {
        ++stats.errors;
        log_("bad", fmt::format("{}: cannot store {}: {}", device, path, *reason));
        refuse(w, *reason);
        return;
    }
    w.send(pack_u8(1));

    // Receive: every byte is hashed once and written once, straight from the
    // connection's chunk buffer. After a write error the stream is still read
    // to its end, so the phone always gets its answer in step.
    TempFile tmp(parent / fmt::format("{}{}{}", TEMP_PREFIX, to_hex(random_bytes(6)), TEMP_SUFFIX));
    Sha256 hash;
    std::int64_t received = 0;
    bool aborted = false;
    char* chunk = thread_buffer();
    for (;;) {
        const std::int32_t len = w.i32();
        if (len == 0) break;
        if (len < 0) {
            aborted = true;
            break;
        }
        if (len > MAX_CHUNK) throw ProtocolError("chunk too large");
        w.exact_into(chunk, static_cast<std::size_t>(len));
        hash.update(chunk, static_cast<std::size_t>(len));
        received += len;
        tmp.write(chunk, static_cast<std::size_t>(len));
    }
    if (aborted) {
        ++stats.errors;
        tmp.discard();
        refuse(w, "The phone could not read this file.");
        return;
    }
    const std::string phone_digest = w.exact(32);
    const Digest digest = hash.finish();
    if (!digests_equal(as_bytes(digest), phone_digest)) {
        ++stats.errors;
        log_("bad", fmt::format("{}: {} arrived damaged; it will be sent again next time.", device, path));
        tmp.discard();
        refuse(w, "Checksum mismatch.");
        return;
    }

    std::uint8_t status = PUT_ERROR;
    try {
        if (!tmp.error().empty()) throw StorageError(tmp.error());
        // One connection at a time decides and places a given file; the key
        // is the resolved folder, so links between device folders share it.
        const auto guard = path_locks_.lock((resolved_parent / parts->back()).string());
        for (int attempt = 0; attempt < PLACEMENT_ATTEMPTS && status == PUT_ERROR; ++attempt) {
            struct stat st {};
            if (::lstat(target.c_str(), &st) != 0) {
                if (errno != ENOENT) throw StorageError(os_error_text(errno));
                status = PUT_NEW;
            } else if (!S_ISREG(st.st_mode)) {
                throw StorageError(S_ISLNK(st.st_mode) ? "path leads outside the backup folder"
                                                       : "a folder with that name already exists");
            } else if (file_sha256(target) == digest) {
                status = PUT_SAME;
                break;
            } else {
                status = PUT_CHANGED;
            }
            // The new file is complete on disk before the stored copy moves.
            tmp.finish(mtime_ms);
            if (!tmp.error().empty()) throw StorageError(tmp.error());
            if (status == PUT_CHANGED) _keep_previous(device, *parts, target);
            if (!rename_no_replace(tmp.path(), target)) {
                status = PUT_ERROR;  // something appeared meanwhile: decide again
                continue;
            }
            tmp.mark_placed();
            sync_folder(parent);
        }
        if (status == PUT_ERROR) throw StorageError(os_error_text(EEXIST));
        if (status == PUT_SAME && mtime_ms > 0) {
            const timespec times[2] = {{0, UTIME_NOW}, TempFile::phone_time(mtime_ms)};
            if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
                throw StorageError(os_error_text(errno));
            }
        }
    } catch (const StorageError& e) {
        ++stats.errors;
        log_("bad", fmt::format("{}: could not save {}: {}", device, path, e.what()));
        tmp.discard();
        refuse(w, e.what());
        return;
    }

    if (status == PUT_SAME) {
        ++stats.same;
    } else {
        ++(status == PUT_NEW ? stats.new_files : stats.changed);
        stats.bytes += received;
        log_("file", fmt::format("{} {}/{}", status == PUT_NEW ? "+" : "~", device, path));
    }
    tmp.discard();
    w.send(pack_u8(status), Wire::s(""));
}

}  // namespace drisk
