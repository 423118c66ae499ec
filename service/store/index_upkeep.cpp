// The store's side of the digest index: what placements tell it, and how a
// stored file is read again and judged against its entry.
#include "service/errors.h"
#include "service/protocol.h"
#include "service/store/backup_store.h"
#include "service/store/file_ops.h"
#include "service/store/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace drisk {

namespace {

// A file whose status changed this recently, against its entry, may be in
// the middle of a placement by another process on the folder: judged at
// its next read instead.
constexpr std::int64_t SETTLING_S = 60;

constexpr std::size_t READ_BLOCK = 1048576;

std::int64_t ns_of(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool same_status(const IndexEntry& e, const struct stat& st) {
    return e.size == st.st_size && e.mtime_ns == ns_of(st.st_mtim) && e.inode == static_cast<std::uint64_t>(st.st_ino);
}

// Paths come from the index file, which anyone with the disk can edit.
std::optional<std::vector<std::string>> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
        parts.push_back(std::move(part));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    return parts;
}

// What differs between an entry and the file read now, for the person who
// reads the report.
std::string damage_words(const IndexEntry& e, const struct stat& st) {
    if (e.size != st.st_size) {
        return fmt::format("its size changed from {} to {} bytes after it was stored", e.size,
                           static_cast<std::int64_t>(st.st_size));
    }
    if (e.mtime_ns != ns_of(st.st_mtim)) return "its content and modification time changed after it was stored";
    return "its content no longer matches what was stored";
}

IndexEntry entry_of(const std::string& path, const struct stat& st, const Digest& digest, std::int64_t now_s) {
    IndexEntry e;
    e.path = path;
    e.size = st.st_size;
    e.mtime_ns = ns_of(st.st_mtim);
    e.inode = static_cast<std::uint64_t>(st.st_ino);
    e.digest = digest;
    e.stored_at = now_s;
    e.checked_at = now_s;
    return e;
}

}  // namespace

// ---- the index itself

void BackupStore::open_index() {
    if (options_.no_index) return;
    try {
        auto index = DigestIndex::open(root_.fd.get(), options_.hold_index_writes, options_.index_guest, env_);
        MutexLock lk(index_mu_);
        index_ = std::move(index);
    } catch (const StorageError& e) {
        index_problem_ = e.what();
    }
}

std::shared_ptr<DigestIndex> BackupStore::index() const {
    MutexLock lk(index_mu_);
    return index_;
}

void BackupStore::close_index() {
    std::shared_ptr<DigestIndex> index;
    {
        MutexLock lk(index_mu_);
        index = std::move(index_);
    }
    if (index) index->close();
}

std::string BackupStore::index_key(const std::string& device, const DevicePath& path) {
    std::string key = device;
    for (const std::string& part : path.parts()) {
        key += '/';
        key += part;
    }
    return key;
}

void BackupStore::index_placed(const std::string& device, const DevicePath& path, int dir, const Digest& digest,
                               bool same) {
    const auto index = this->index();
    if (!index) return;
    const std::string key = index_key(device, path);
    struct stat st {};
    if (::fstatat(dir, path.file_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone again at once (by hand): the index learns it from the file.
        index->forget(key);
        return;
    }
    index->put(entry_of(key, st, digest, env_.wall_s()), same);
}

void BackupStore::index_taken_back(const std::string& device, const DevicePath& path) {
    if (const auto index = this->index()) index->forget(index_key(device, path));
}

// ---- reading stored files again

BackupStore::PathFolder BackupStore::folder_of(const std::string& path) const {
    PathFolder out;
    auto parts = split_path(path);
    if (!parts) {
        out.walk.error = EINVAL;
        return out;
    }
    out.name = parts->back();
    parts->pop_back();
    out.walk = walk_folders(root_, *parts, WalkMode::look);
    return out;
}

bool BackupStore::index_behind(const std::string& path) {
    const auto index = this->index();
    if (!index || index->pending(path)) return false;
    const PathFolder pf = folder_of(path);
    if (pf.walk.outside || pf.walk.error != 0) return false;
    struct stat st {};
    if (::fstatat(pf.walk.folder.get(), pf.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const auto entry = index->get(path);
    return !entry || !same_status(*entry, st);
}

VerifyResult BackupStore::verify(const std::string& path, const BeforeRead& before_read, std::int64_t now_s) {
    const auto index = this->index();
    if (!index) throw StorageError(index_problem_.empty() ? "the digest index is off" : index_problem_);
    const PathFolder pf = folder_of(path);
    if (pf.walk.error == EINVAL) return {};  // not a path of a stored file
    const bool folder_gone = pf.walk.outside || pf.walk.error == ENOENT || pf.walk.error == ENOTDIR;
    if (!folder_gone && pf.walk.error != 0) fail_storage(pf.walk.error);

    // No upload of this file places while it is read and judged, and none
    // has a write for it still queued.
    std::optional<PathLocks::Guard> guard;
    if (!folder_gone) {
        struct stat folder {};
        if (::fstat(pf.walk.folder.get(), &folder) != 0) fail_storage(errno);
        guard.emplace(locks_, fmt::format("{}:{}/{}", folder.st_dev, folder.st_ino, pf.name));
    }
    if (index->pending(path)) return {};
    const std::optional<IndexEntry> entry = index->get(path);
    const auto damaged = [&](const std::string& words) {
        index->mark(path, FileState::damaged, words, now_s);
        return VerifyResult{Verdict::damaged, words, entry};
    };
    const auto gone = [&](const std::string& words) -> VerifyResult {
        if (!entry) return {Verdict::skipped, {}, entry};
        // An old copy known damaged that is gone was taken away by the user.
        if (is_version_path(path) && entry->state != FileState::intact) {
            index->forget(path);
            return {Verdict::indexed, {}, entry};
        }
        // An upload that moved the file aside and then failed, its write
        // lost with a crash: the entry follows the copy it finds there.
        if (auto moved = moved_copy(path, entry->inode, entry->size)) {
            index->move(path, *moved);
            return {Verdict::indexed, {}, entry};
        }
        index->mark(path, FileState::missing, words, now_s);
        return {Verdict::missing, words, entry};
    };
    if (folder_gone) return gone(pf.walk.outside ? "its folder now leads outside the backup folder" : "the file is gone");

    Fd fd(::openat(pf.walk.folder.get(), pf.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return gone("the file is gone");
        if (errno != ELOOP) fail_storage(errno);
        if (!entry) return {Verdict::skipped, {}, entry};  // a link is no stored file
        return damaged("a link now stands in its place");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail_storage(errno);
    if (!S_ISREG(st.st_mode)) {
        if (!entry) return {Verdict::skipped, {}, entry};
        return damaged("something other than a file now stands in its place");
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 hash;
    const std::size_t block = std::clamp<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096, READ_BLOCK);
    const auto buf = std::make_unique_for_overwrite<char[]>(block);
    for (std::int64_t done = 0;;) {
        // Charged what it will read: the file's size says how much is left.
        const auto left = static_cast<std::size_t>(std::max<std::int64_t>(st.st_size - done, 0));
        if (before_read && left > 0) before_read(std::min(left, block));
        const ssize_t n = ::read(fd.get(), buf.get(), block);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A sector that cannot be read is damage too, and said as such.
            if (errno == EIO && entry) {
                return damaged("it cannot be read (input/output error)");
            }
            fail_storage(errno);
        }
        if (n == 0) break;
        hash.update(buf.get(), static_cast<std::size_t>(n));
        done += n;
    }
    // Read without the page cache's copy lingering: a scrub passes over
    // every file once and would push the desktop's own files out.
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    const Digest digest = hash.finish();

    if (!entry) {
        // Placed by no upload (by hand, by an earlier build, or its write
        // lost with a crash): from now on it is held to what it is.
        IndexEntry found = entry_of(path, st, digest, now_s);
        found.from_phone = false;
        index->put(std::move(found));
        return {Verdict::indexed, {}, entry};
    }
    if (digest == entry->digest) {
        index->checked(entry_of(path, st, digest, now_s), now_s);
        return {Verdict::intact, {}, entry};
    }
    if (!same_status(*entry, st)) {
        const std::int64_t changed_ns = ns_of(st.st_ctim);
        if (changed_ns / 1'000'000'000 > now_s - SETTLING_S) return {Verdict::skipped, {}, entry};
        // Changed after the last write the index is sure of: a placement
        // whose write a crash lost, not damage.
        if (const auto lost = index->lost_tail_since(); lost && changed_ns >= *lost) {
            IndexEntry again = entry_of(path, st, digest, now_s);
            again.from_phone = entry->from_phone;
            index->put(std::move(again));
            return {Verdict::indexed, {}, entry};
        }
    }
    return damaged(damage_words(*entry, st));
}

std::optional<std::string> BackupStore::moved_copy(const std::string& path, std::uint64_t inode,
                                                   std::int64_t size) const {
    if (is_version_path(path)) return std::nullopt;
    const std::string versions = std::string(VERSIONS_DIR) + "/" + path.substr(0, path.rfind('/'));
    const PathFolder pf = folder_of(versions + "/x");
    if (pf.walk.outside || pf.walk.error != 0) return std::nullopt;
    Fd dup(::openat(pf.walk.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dup) return std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dup.get()), ::closedir);
    if (!listing) return std::nullopt;
    (void)dup.release();
    while (const dirent* d = ::readdir(listing.get())) {
        struct stat st {};
        if (d->d_type != DT_REG && d->d_type != DT_UNKNOWN) continue;
        if (::fstatat(::dirfd(listing.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (static_cast<std::uint64_t>(st.st_ino) == inode && st.st_size == size) return versions + "/" + d->d_name;
    }
    return std::nullopt;
}

void BackupStore::walk_stored(const std::function<void(const std::string& path)>& visit) const {
    Fd top(::openat(root_.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) fail_storage(errno);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(top.get()), ::closedir);
    if (!listing) fail_storage(errno);
    (void)top.release();
    std::vector<std::string> folders;
    while (const dirent* d = ::readdir(listing.get())) {
        const std::string name = d->d_name;
        // Device folders never begin with a dot; the versions folder does.
        if (name == "." || name == ".." || (name.starts_with('.') && name != VERSIONS_DIR)) continue;
        folders.push_back(name);
    }
    listing.reset();
    std::sort(folders.begin(), folders.end());
    for (const std::string& folder : folders) {
        Fd dir(::openat(root_.fd.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) continue;  // a file, a link or gone: no device folder
        walk_tree(dir.get(), [&](const std::string& rel, int, const char* name, unsigned char type) {
            // Temporary upload files are being received, not stored.
            if (type != DT_REG || std::string_view(name).starts_with(".drisk-")) return;
            visit(folder + "/" + rel);
        });
    }
}

}  // namespace drisk
