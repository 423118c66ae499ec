#include "service/store/backup_store.h"

#include "service/byte_text.h"
#include "service/crypto.h"
#include "service/errors.h"
#include "service/folder_registry.h"
#include "service/store/previous_versions.h"
#include "service/protocol.h"
#include "service/store/disk_space.h"
#include "service/store/file_ops.h"
#include "service/store/leftover_sweep.h"
#include "service/store/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace drisk {
namespace fs = std::filesystem;

namespace {

// More candidates than this for one stamp means something is wrong.
constexpr int MAX_CANDIDATES = 100000;

// |a - b| without overflow for any two values.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
    return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                 : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// Every store of the process, by folder; a store lives as long as a server,
// session or upload holds it.
FolderRegistry<BackupStore>& stores() {
    static auto* r = new FolderRegistry<BackupStore>;  // never destroyed: connection threads may outlive main
    return *r;
}

bool same_folder(int fd, const fs::path& path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

[[noreturn]] void fail_folder(int err, const fs::path& path) {
    throw StorageError(fmt::format("{}: {}", os_error_text(err), path.string()));
}

// mkdir -p, the last folder private to its owner.
void make_backup_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return;
    if (errno != ENOENT || path.parent_path() == path) fail_folder(errno, path);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail_folder(ec.value(), path);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail_folder(errno, path);
}

// Said once at the start rather than as one refusal per file later.
void probe_writable(int root, const fs::path& path) {
    const std::string name = fmt::format(".drisk-probe-{}", to_hex(random_bytes(6)));
    const int fd = ::openat(root, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw StorageError(fmt::format("Cannot write to the backup folder {}: {}", path.string(), os_error_text(errno)));
    }
    ::close(fd);
    ::unlinkat(root, name.c_str(), 0);
}

// Whether a file without a name can be given one here: the file system must
// make such files, and /proc must be there to name them by (linking by the
// descriptor itself takes a privilege the server does not have).
bool unnamed_files_link(Env& env, int root) {
    const Fd fd(env.openat(root, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) return false;
    const std::string name = fmt::format(".drisk-probe-{}", to_hex(random_bytes(6)));
    try {
        if (!link_unnamed(env, fd.get(), root, name)) return false;
    } catch (const StorageError&) {
        return false;
    }
    ::unlinkat(root, name.c_str(), 0);
    return true;
}


// syncfs alone does not promise that the disk's own write cache was
// flushed after the last metadata it wrote: on ext4 without a journal and on
// FAT the inode tables and folder blocks go out after the flush, and FAT
// issues none at all. An fsync on the same file system ends with a flush
// on those, so what syncfs wrote and waited for is then on the platter. On
// file systems whose syncfs commits a journal it is one more cheap flush.
int sync_whole_file_system(Env& env, int fd) {
    if (env.syncfs(fd) != 0) return errno;
    return env.fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

std::shared_ptr<BackupStore> BackupStore::open(const fs::path& backup_dir, Env& env, StoreOptions options) {
    return stores().find_or_make(
        backup_dir,
        [&] {
            make_backup_folder(backup_dir);
            RootFolder root;
            root.fd = Fd(::open(backup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!root.fd) fail_folder(errno, backup_dir);
            root.real_path = real_path_of(root.fd.get());
            if (root.real_path.empty()) fail_folder(ENOENT, backup_dir);
            probe_writable(root.fd.get(), backup_dir);
            auto store = std::shared_ptr<BackupStore>(new BackupStore(backup_dir, std::move(root), env, options));
            store->sweep();
            store->open_index();
            return store;
        },
        // A folder moved or replaced since is another folder.
        [&](const BackupStore& store) { return same_folder(store.root_.fd.get(), backup_dir); });
}

void BackupStore::discard_all_temporary_files() {
    for (const auto& s : stores().live()) {
        s->discard_temporaries();
        s->close_index();
    }
}

BackupStore::BackupStore(fs::path path, RootFolder root, Env& env, StoreOptions options)
    : path_(std::move(path)),
      root_(std::move(root)),
      env_(env),
      options_(options),
      syncs_(env_),
      shared_from_(options_.shared_sync_from.value_or(SHARED_SYNC_FROM)),
      shared_(root_.fd.get(), env_, [this](int fd) { return sync_file_system(fd); }) {
    unnamed_ = !options_.named_temporaries && unnamed_files_link(env_, root_.fd.get());
    struct stat st {};
    if (::fstat(root_.fd.get(), &st) != 0) fail_folder(errno, path_);
    root_dev_ = st.st_dev;
}

BackupStore::Placing::Placing(BackupStore& store, const struct stat& folder) : store_(store) {
    const std::size_t placing = ++store_.placing_now_;
    shared_ = store_.shared_from_ != 0 && placing >= store_.shared_from_ && store_.shared_sync_covers(folder) &&
              store_.little_unwritten();
}

bool BackupStore::little_unwritten() {
    constexpr std::int64_t LOOK_EVERY_NS = 100'000'000;
    // A large copy writes gigabytes in bursts, with moments of little
    // unwritten between them: one look above the limit keeps the syncs
    // unshared this long.
    constexpr std::int64_t HOLD_NS = 5'000'000'000;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(env_.steady().time_since_epoch()).count();
    std::int64_t seen = unwritten_seen_at_.load(std::memory_order_relaxed);
    // One caller looks; the others take the latest answer.
    if (now - seen >= LOOK_EVERY_NS && unwritten_seen_at_.compare_exchange_strong(seen, now)) {
        const auto bytes = env_.unwritten_bytes();
        if (!bytes || *bytes > SHARED_SYNC_UNWRITTEN) unshared_until_ = now + HOLD_NS;
    }
    return now >= unshared_until_.load(std::memory_order_relaxed);
}

int BackupStore::sync_file_system(int fd) {
    // Every folder noted now was made before the sync begins, so the sync
    // covers its entry, and that of every folder above it.
    std::vector<FolderId> covered;
    {
        MutexLock lk(made_mu_);
        for (const FolderId& id : not_durable_) {
            if (id.dev == root_dev_) covered.push_back(id);
        }
    }
    const int err = sync_whole_file_system(env_, fd);
    if (err == 0 && !covered.empty()) {
        MutexLock lk(made_mu_);
        for (const FolderId& id : covered) not_durable_.erase(id);
    }
    return err;
}

BackupStore::~BackupStore() = default;

std::vector<std::string> BackupStore::device_folders(const std::string& device, const DevicePath& path) const {
    std::vector<std::string> folders;
    folders.reserve(path.parts().size());
    folders.push_back(device);
    folders.insert(folders.end(), path.folders().begin(), path.folders().end());
    return folders;
}

// ---- check

BackupStore::CheckBatch::CheckBatch(const BackupStore& store, std::string device)
    : store_(store), device_(std::move(device)) {
    if (const auto index = store.index()) damaged_ = index->known_damaged_below(device_ + "/");
}

std::uint8_t BackupStore::CheckBatch::need(std::string_view text, std::int64_t size, std::int64_t mtime_ms) {
    const auto path = DevicePath::parse(text);
    if (!path) return NEED_INVALID;
    std::vector<std::string> key = store_.device_folders(device_, *path);
    if (key != folder_key_ || folder_key_.empty()) {
        folder_ = walk_folders(store_.root_, key, WalkMode::look);
        folder_key_ = std::move(key);
    }
    if (folder_.outside) return NEED_INVALID;
    if (folder_.error != 0) return folder_.error == ENOENT ? NEED_YES : NEED_INVALID;

    struct stat st {};
    if (::fstatat(folder_.folder.get(), path->file_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? NEED_YES : NEED_INVALID;
    }
    if (!S_ISREG(st.st_mode)) return NEED_INVALID;
    // Whole milliseconds, rounded down (tv_nsec is never negative).
    const std::int64_t stored_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    const bool same_time = mtime_ms <= 0 || distance(stored_ms, mtime_ms) <= static_cast<std::uint64_t>(TIME_TOLERANCE_MS);
    if (st.st_size != size || !same_time) return NEED_YES;
    // A copy known damaged is asked for again, so that the phone's next
    // backup heals it (the damaged one is kept among the previous versions).
    if (!damaged_.empty() && damaged_.contains(index_key(device_, *path))) return NEED_YES;
    return NEED_NO;
}

// ---- upload admission

BackupStore::Admission BackupStore::admit(const std::string& device, const DevicePath& path, std::int64_t size) {
    const std::vector<std::string> folders = device_folders(device, path);
    std::string refusal;
    FolderWalk walk;
    {
        // Held from finding the folders until the upload holds its own, so
        // that an upload that made one of them and gives up cannot take it
        // away in between.
        std::shared_lock in_use(folders_in_use_);
        walk = walk_folders(root_, folders, WalkMode::create,
                            [this](int parent, const char* name, struct stat& made) {
                                return make_folder(parent, name, made);
                            });
        refusal = admission_refusal(walk, path, size);
        if (refusal.empty()) {
            struct stat st {};
            if (::fstat(walk.folder.get(), &st) != 0) {
                refusal = os_error_text(errno);
            } else {
                hold_folder(folder_id(st));
                auto upload = std::make_unique<Upload>(shared_from_this(), device, path, std::move(walk), folder_id(st), size);
                in_use.unlock();
                upload->open_temporary();
                return Admission{std::move(upload), {}};
            }
        }
    }
    remove_unused_folders(folders, walk.made);
    return Admission{nullptr, std::move(refusal)};
}

std::string BackupStore::admission_refusal(const FolderWalk& walk, const DevicePath& path, std::int64_t size) {
    Env& env = env_;
    if (walk.outside) return "path leads outside the backup folder";
    if (walk.error != 0) return os_error_text(walk.error);
    struct stat st {};
    if (::fstatat(walk.folder.get(), path.file_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return "path leads outside the backup folder";
        if (!S_ISREG(st.st_mode)) return "a folder with that name already exists";
    }
    struct statvfs vfs {};
    if (env.fstatvfs(walk.folder.get(), &vfs) != 0) return os_error_text(errno);
    if (size > 0) {
        if (auto low = space_shortfall(vfs, static_cast<std::uint64_t>(size))) return *low;
    }
    return {};
}

int BackupStore::make_folder(int parent, const char* name, struct stat& made) {
    // Noted before the lock goes, so no upload can place a file in it and
    // miss that its entry is not yet durable.
    MutexLock lk(made_mu_);
    const int err = drisk::make_folder(parent, name, made);
    if (err == 0) not_durable_.insert(folder_id(made));
    return err;
}

void BackupStore::make_durable(int dir, const struct stat& st, bool shared) {
    std::size_t limit = 0;
    {
        MutexLock lk(made_mu_);
        if (!not_durable_.contains(folder_id(st))) return;
        limit = not_durable_.size();
    }
    if (shared && shared_sync_covers(st)) {
        shared_.sync();
        MutexLock lk(made_mu_);
        if (!not_durable_.contains(folder_id(st))) return;
        limit = not_durable_.size();
    }
    // Up through the parents on disk, two descriptors at a time. A folder is
    // known durable only once every folder above it is: so the ones synced
    // here are forgotten together at the end, and another upload that finds
    // one of them still noted syncs the way up itself.
    std::vector<FolderId> synced;
    Fd up;
    int cur = dir;
    for (std::size_t i = 0; i <= limit; ++i) {
        struct stat cur_st {};
        if (::fstat(cur, &cur_st) != 0) fail_storage(errno);
        {
            MutexLock lk(made_mu_);
            if (!not_durable_.contains(folder_id(cur_st))) break;
        }
        Fd parent(::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) fail_storage(errno);
        syncs_.sync(parent.get());
        synced.push_back(folder_id(cur_st));
        up = std::move(parent);
        cur = up.get();
    }
    MutexLock lk(made_mu_);
    for (const FolderId& id : synced) not_durable_.erase(id);
}

void BackupStore::remove_unused_folders(std::span<const std::string> folders, std::vector<MadeFolder>& made) {
    remove_made(env_, root_, folders, made, [this](int parent, const std::string& name, const MadeFolder& m) {
        {
            std::unique_lock in_use(folders_in_use_);
            if (folder_held(m.id)) return false;
            struct stat st {};
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || folder_id(st) != m.id) return false;
            if (env_.unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return false;
        }
        {
            MutexLock lk(made_mu_);
            not_durable_.erase(m.id);
        }
        return true;
    });
    made.clear();
}

void BackupStore::hold_folder(FolderId id) {
    MutexLock lk(held_mu_);
    held_.insert(id);
    ++uploading_;
}

void BackupStore::release_folder(FolderId id) {
    MutexLock lk(held_mu_);
    if (auto it = held_.find(id); it != held_.end()) {
        held_.erase(it);
        --uploading_;
    }
}

bool BackupStore::folder_held(FolderId id) {
    MutexLock lk(held_mu_);
    return held_.contains(id);
}

// ---- previous versions

void BackupStore::keep_previous(const std::string& device, const DevicePath& path, int dir, bool shared) {
    std::vector<std::string> folders{std::string(VERSIONS_DIR), device};
    folders.insert(folders.end(), path.folders().begin(), path.folders().end());
    FolderWalk versions = walk_folders(root_, folders, WalkMode::create,
                                       [this](int parent, const char* name, struct stat& made) {
                                           return make_folder(parent, name, made);
                                       });
    if (versions.outside) throw StorageError("versions path leads outside the backup folder");
    if (versions.error != 0) fail_storage(versions.error);

    const std::string& name = path.file_name();
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail_storage(errno);
    // A time beyond the calendar (a phone's clock, a file system's oddity)
    // must not freeze the file: its copy is named at the calendar's end.
    const std::string stamp =
        version_stamp(st.st_mtim.tv_sec).value_or(st.st_mtim.tv_sec > 0 ? "9999-12-31 23-59-59" : "0001-01-01 00-00-00");

    const int vdir = versions.folder.get();
    for (int n = 1; n <= MAX_CANDIDATES; ++n) {
        const std::string candidate = version_name(name, stamp, n);
        struct stat taken {};
        // A dangling link counts as taken; a name that cannot be tested as free.
        if (::fstatat(vdir, candidate.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
        // The name may have been taken since the test: then try the next one.
        if (rename_no_replace(env_, dir, name, vdir, candidate)) {
            // Queued at once, before the syncs: the entry follows its file,
            // findings and all.
            if (const auto index = this->index()) {
                std::string to = std::string(VERSIONS_DIR) + "/" + device;
                for (const std::string& f : path.folders()) to += "/" + f;
                index->move(index_key(device, path), to + "/" + candidate);
            }
            struct stat vst {};
            if (::fstat(vdir, &vst) != 0) fail_storage(errno);
            if (shared && shared_sync_covers(vst)) {
                shared_.sync();
            } else {
                syncs_.sync(vdir, vst);
            }
            make_durable(vdir, vst, shared);
            return;
        }
    }
    throw StorageError("no free name in the versions folder");
}

// ---- temporary files

std::uint64_t BackupStore::register_temporary(std::string record) {
    MutexLock lk(temps_mu_);
    if (closed_) throw StorageError("the server is stopping");
    const std::uint64_t id = next_temp_++;
    temps_.emplace(id, Temporary{Fd(), {}, std::move(record)});
    return id;
}

bool BackupStore::name_temporary(std::uint64_t id, int dir, const std::string& name) {
    Fd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!copy) fail_storage(errno);
    MutexLock lk(temps_mu_);
    auto it = temps_.find(id);
    if (it == temps_.end()) return false;
    it->second.dir = std::move(copy);
    it->second.name = name;
    return true;
}

bool BackupStore::is_registered(std::uint64_t id) {
    MutexLock lk(temps_mu_);
    return temps_.contains(id);
}

void BackupStore::unregister_temporary(std::uint64_t id) {
    std::string record;
    {
        MutexLock lk(temps_mu_);
        auto it = temps_.find(id);
        if (it == temps_.end()) return;
        record = std::move(it->second.record);
        temps_.erase(it);
    }
    if (!record.empty()) {
        MutexLock lk(records_mu_);
        // Gone without a sync: a record that comes back after a power loss
        // names a file that is no longer there, or one that never held a
        // phone's content.
        if (records_) ::unlinkat(records_.get(), record.c_str(), 0);
    }
}

void BackupStore::discard_temporaries() {
    std::unique_lock placing(placing_);
    MutexLock lk(temps_mu_);
    closed_ = true;
    for (const auto& [id, t] : temps_) {
        if (!t.name.empty()) ::unlinkat(t.dir.get(), t.name.c_str(), 0);
        if (t.record.empty()) continue;
        MutexLock rl(records_mu_);
        if (records_) ::unlinkat(records_.get(), t.record.c_str(), 0);
    }
    temps_.clear();
}

void BackupStore::write_record(const std::string& id, const std::string& text) {
    int records = -1;
    {
        MutexLock lk(records_mu_);
        if (!records_) {
            const std::string dir(TEMPORARIES_DIR);
            bool made = ::mkdirat(root_.fd.get(), dir.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) fail_storage(errno);
            records_ = Fd(::openat(root_.fd.get(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!records_) fail_storage(errno);
            if (made) syncs_.sync(root_.fd.get());
        }
        records = records_.get();  // kept for the store's life
    }
    Fd fd(env_.openat(records, id.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail_storage(errno);
    int err = 0;
    if (env_.write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        err = errno != 0 ? errno : EIO;
    }
    if (err == 0 && env_.fsync(fd.get()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(records, id.c_str(), 0);
        fail_storage(err);
    }
    syncs_.sync(records);
}

void BackupStore::sweep() {
    in_use_lock_ = Fd(::openat(root_.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Alone on the folder: sweep, then share it with whoever comes next.
    // Another process uses it: its files are its own, leave them.
    if (!in_use_lock_ || ::flock(in_use_lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (in_use_lock_) ::flock(in_use_lock_.get(), LOCK_SH | LOCK_NB);
        return;
    }
    // Only as many records as uploads were in flight: quick enough to do
    // before the first upload.
    swept_ = sweep_leftovers(root_);
    ::flock(in_use_lock_.get(), LOCK_SH);
}

}  // namespace drisk
