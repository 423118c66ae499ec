#pragma once
// The backup folder: what phones' uploads and checks do to it, without a
// socket in sight. One store per backup folder in a process (open() hands out
// the same one), so connections of a server that was stopped and started
// again share its locks and its registry of temporary files.
//
// Threads: every method may be called from any connection thread at once.
// Lifetime: owned by std::shared_ptr; sessions and uploads hold it.
#include "service/env.h"
#include "service/store/device_path.h"
#include "service/store/digest_index.h"
#include "service/store/folder_sync.h"
#include "service/store/folder_walk.h"
#include "service/store/path_locks.h"
#include "service/store/shared_sync.h"
#include "service/thread_annotations.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>

namespace drisk {

class Upload;

// How a store works, chosen by its owner; the clocks and disk calls come
// from its Env.
struct StoreOptions {
    // From how many uploads placing at once their syncs are shared; 0 for
    // never. Unset: the store's own figure.
    std::optional<std::size_t> shared_sync_from;
    // Named temporary files even where unnamed ones work.
    bool named_temporaries = false;
    // No digest index (for measuring what it costs).
    bool no_index = false;
    // The index commits nothing: the process is as if killed after every
    // placement, before the index heard of it.
    bool hold_index_writes = false;
    // A one-off command's store (--verify), perhaps beside a running
    // service's: its index leaves the marks of a clean close alone.
    bool index_guest = false;
};

// What reading one stored file in full found.
enum class Verdict {
    intact,   // as stored
    damaged,  // content, size or kind differ from what was stored
    missing,  // gone
    indexed,  // not in the index (or changed where a lost tail explains it): indexed from itself now
    skipped,  // being changed at this moment: judged next time
};

struct VerifyResult {
    Verdict verdict = Verdict::skipped;
    std::string damage;  // what differs, in words (damaged, missing)
    std::optional<IndexEntry> before;  // the entry as it was, if any
};

// Called before each block that a full read reads, with its size: where a
// scrub keeps to its budget and pauses.
using BeforeRead = std::function<void(std::size_t bytes)>;

class BackupStore : public std::enable_shared_from_this<BackupStore> {
public:
    // The store of `backup_dir` (absolute), creating the folder (0700, its
    // missing parents as usual) when it is missing. Throws StorageError with
    // the system's text and the folder. The first open of a folder in the
    // process decides its Env (which must outlive the store) and options.
    static std::shared_ptr<BackupStore> open(const std::filesystem::path& backup_dir, Env& env = Env::system(),
                                             StoreOptions options = {});

    // Removes every temporary file still being written, in every store of the
    // process, and refuses new ones, and closes every digest index: for the
    // moment the process ends.
    static void discard_all_temporary_files();

    const std::filesystem::path& path() const { return path_; }
    Env& env() const { return env_; }
    // The backup folder, open for the store's life.
    int folder_fd() const { return root_.fd.get(); }

    // How many temporary files that an earlier run left behind were removed
    // when the store was opened.
    std::size_t leftovers_swept() const { return swept_; }

    // The digest index of the folder; null when it is switched off or could
    // not be opened (index_problem() says why).
    std::shared_ptr<DigestIndex> index() const EXCLUDES(index_mu_);
    const std::string& index_problem() const { return index_problem_; }
    // Commits the index and closes it; the store goes on without one.
    void close_index() EXCLUDES(index_mu_);

    // The index's name for a phone's file.
    static std::string index_key(const std::string& device, const DevicePath& path);

    // Reads the file of the index's `path` in full and compares it with its
    // entry, or indexes it when it has none; records what it found in the
    // index. Holds the file's lock meanwhile, so no upload of that file
    // places in between. Raises StorageError when the file cannot be read.
    VerifyResult verify(const std::string& path, const BeforeRead& before_read, std::int64_t now_s);
    // Whether the file at `path` may need verify() to bring the index up to
    // date: no entry, or its size, time or identity differ from the entry.
    bool index_behind(const std::string& path);
    // The index path of every stored file: the device folders' files and
    // the copies in the versions folder, temporary files left out.
    void walk_stored(const std::function<void(const std::string& path)>& visit) const;
    // Uploads admitted and not yet answered.
    std::size_t uploads_in_progress() const { return uploading_.load(std::memory_order_relaxed); }

    // Whether uploads here write into files without a name (nothing to leave
    // behind at a crash), where the folder's file system can.
    bool unnamed_temporaries() const { return unnamed_; }

    // One check batch of one device: entries answered one by one, with the
    // folder of the previous entry kept open for the next.
    class CheckBatch {
    public:
        CheckBatch(const BackupStore& store, std::string device);
        // NEED_NO, NEED_YES or NEED_INVALID for one entry.
        std::uint8_t need(std::string_view path, std::int64_t size, std::int64_t mtime_ms);

    private:
        const BackupStore& store_;
        std::string device_;
        std::vector<std::string> folder_key_;
        FolderWalk folder_;
        // The phone's current copies known damaged when the batch began
        // (usually none): asked for again, without asking the index per file.
        std::set<std::string> damaged_;
    };

    // Admits an upload of `path` for `device` with its announced size: the
    // folders are made and checked, the target and the free space tested. On
    // refusal, `refusal` holds the reason for the phone and the log.
    struct Admission {
        std::unique_ptr<Upload> upload;
        std::string refusal;
    };
    Admission admit(const std::string& device, const DevicePath& path, std::int64_t size);

    // Moves the stored file `name` in `dir` (the device path `path` of
    // `device`) into the versions folder under a time-stamped name that is
    // free, durably (`shared`: by the shared sync, where it covers the
    // versions folder). Raises StorageError; the file then stays where it
    // was, or sits in the versions folder when only the sync failed.
    void keep_previous(const std::string& device, const DevicePath& path, int dir, bool shared = false);

    // Tells the index of a file that an upload placed (new content, or the
    // same with the phone's time) or took back. Never raises: the index
    // catches up from the files.
    void index_placed(const std::string& device, const DevicePath& path, int dir, const Digest& digest, bool same);
    void index_taken_back(const std::string& device, const DevicePath& path);

    // Uploads placing at once from which their syncs are shared (0: never).
    // With fewer, each one's own fsyncs are done sooner than two syncs of
    // the whole file system in a row; with more, one sync for all of them
    // costs the kernel less and answers sooner.
    static constexpr std::size_t SHARED_SYNC_FROM = 32;
    // Unwritten bytes on the machine above which syncs are not shared: a
    // sync of the whole file system writes, and waits for, other programs'
    // data too (a large copy in progress), where an fsync waits for the
    // file's own.
    static constexpr std::uint64_t SHARED_SYNC_UNWRITTEN = 64 * 1048576;

    ~BackupStore();
    BackupStore(const BackupStore&) = delete;
    BackupStore& operator=(const BackupStore&) = delete;

private:
    friend class Upload;
    BackupStore(std::filesystem::path path, RootFolder root, Env& env, StoreOptions options);

    // Why an upload at the end of `walk` cannot be admitted, or "".
    std::string admission_refusal(const FolderWalk& walk, const DevicePath& path, std::int64_t size);

    // Makes a missing folder for a walk and notes it as not yet durable in its
    // parent, before any other walk can find it.
    int make_folder(int parent, const char* name, struct stat& made) EXCLUDES(made_mu_);

    // Makes the entry of the open folder `dir` (status `st`) durable in its
    // parent, and so on up while a folder on the way is one made but not yet
    // durable, whichever upload made it (`shared`: by one shared sync, where
    // it covers the folder). Raises StorageError.
    void make_durable(int dir, const struct stat& st, bool shared = false) EXCLUDES(made_mu_);

    // An upload from the moment it begins to place its file until it is
    // done: how many do so at once decides whether their syncs are shared.
    class Placing {
    public:
        Placing(BackupStore& store, const struct stat& folder);
        ~Placing() { --store_.placing_now_; }
        Placing(const Placing&) = delete;
        Placing& operator=(const Placing&) = delete;
        // Whether this upload's syncs are the shared ones.
        bool shared() const { return shared_; }

    private:
        BackupStore& store_;
        bool shared_ = false;
    };

    // Whether the shared sync covers a folder (status `st`): a syncfs reaches
    // only the backup folder's own file system.
    bool shared_sync_covers(const struct stat& st) const { return st.st_dev == root_dev_; }

    // Whether the machine has had little else to write for a few seconds,
    // looked at no more often than every tenth of a second.
    bool little_unwritten();

    // The shared sync's own step: syncs the file system and, when that
    // worked, forgets every made folder that existed before it began.
    int sync_file_system(int fd) EXCLUDES(made_mu_);

    // Removes the folders a walk of `folders` made for an upload that placed
    // nothing, deepest first, as long as each is empty and no upload is
    // using it; the store waits for one removal at a time, never the whole.
    void remove_unused_folders(std::span<const std::string> folders, std::vector<MadeFolder>& made);

    // Folders that admitted uploads write into, held from the admission to
    // the answer: an unnamed temporary file does not keep a folder from
    // being removed.
    void hold_folder(FolderId id) EXCLUDES(held_mu_);
    void release_folder(FolderId id) EXCLUDES(held_mu_);
    bool folder_held(FolderId id) EXCLUDES(held_mu_);

    // The device folder's path components below the backup folder.
    std::vector<std::string> device_folders(const std::string& device, const DevicePath& path) const;

    // Temporary files being written, so that they can be removed at the end
    // of the process and none is placed after it: an unnamed one has no name
    // and nothing to remove. A named one is written down on disk (the records
    // folder) before it is made, so that a crash leaves nothing that the next
    // start cannot tell from a phone's file. Raises StorageError when the
    // process is ending or no descriptor is left.
    std::uint64_t register_temporary(std::string record) EXCLUDES(temps_mu_);
    // The named file of a registered temporary, once made; false when the
    // process has begun to end meanwhile.
    bool name_temporary(std::uint64_t id, int dir, const std::string& name) EXCLUDES(temps_mu_);
    bool is_registered(std::uint64_t id) EXCLUDES(temps_mu_);
    void unregister_temporary(std::uint64_t id) EXCLUDES(temps_mu_);
    void discard_temporaries() EXCLUDES(temps_mu_);
    // Writes the record of a named temporary file and makes it durable.
    void write_record(const std::string& id, const std::string& text) EXCLUDES(records_mu_);

    // Only the one process that uses the folder may sweep it: a process holds
    // a shared lock on the folder for as long as its store lives.
    void sweep();
    // Opens the digest index unless switched off; a failure is kept for the
    // log and the store goes on without one.
    void open_index() EXCLUDES(index_mu_);
    // The folder of the index's `path` and the file's name in it.
    struct PathFolder {
        FolderWalk walk;
        std::string name;
    };
    PathFolder folder_of(const std::string& path) const;
    // The copy in the versions folder that is the file `path` moved aside
    // (same identity and size), if there is one.
    std::optional<std::string> moved_copy(const std::string& path, std::uint64_t inode, std::int64_t size) const;

    const std::filesystem::path path_;
    const RootFolder root_;
    Env& env_;
    const StoreOptions options_;
    bool unnamed_ = false;
    PathLocks locks_;
    FolderSync syncs_;
    dev_t root_dev_ = 0;
    const std::size_t shared_from_;
    std::atomic<std::size_t> placing_now_{0};
    std::atomic<std::int64_t> unwritten_seen_at_{0};  // steady clock, ns
    std::atomic<std::int64_t> unshared_until_{0};  // steady clock, ns
    SharedSync shared_;
    // Shared by admissions while they walk to their folder and hold it;
    // exclusive while one made folder is taken away again.
    std::shared_mutex folders_in_use_;
    Mutex held_mu_;
    std::multiset<FolderId> held_ GUARDED_BY(held_mu_);
    // Folders made whose entry in their parent is not yet known durable.
    Mutex made_mu_;
    std::set<FolderId> not_durable_ GUARDED_BY(made_mu_);
    std::atomic<std::size_t> uploading_{0};
    mutable Mutex index_mu_;
    std::shared_ptr<DigestIndex> index_ GUARDED_BY(index_mu_);
    std::string index_problem_;
    Fd in_use_lock_;
    std::size_t swept_ = 0;
    Mutex records_mu_;
    Fd records_ GUARDED_BY(records_mu_);  // the records folder, once a named temporary file needed it

    struct Temporary {
        Fd dir;
        std::string name;    // empty for an unnamed file
        std::string record;  // its name in the records folder
    };
    // Shared while a temporary file is put in place; exclusive while the
    // process ends, so that none is placed after that.
    std::shared_mutex placing_;
    Mutex temps_mu_;
    std::map<std::uint64_t, Temporary> temps_ GUARDED_BY(temps_mu_);
    std::uint64_t next_temp_ GUARDED_BY(temps_mu_) = 0;
    bool closed_ GUARDED_BY(temps_mu_) = false;
};

}  // namespace drisk
