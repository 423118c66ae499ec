#pragma once
// What every stored file held when it was stored: its SHA-256, size and
// times, in one SQLite file inside the backup folder, so that it travels
// with the disk. The files stay the truth; the index only says what they
// should still hold, and what was found wrong with them.
//
// Writes are queued and committed in batches by a writer thread, in a
// write-ahead log without a sync per commit: an upload never waits for the
// index. A crash can lose the queue, a power loss the last commits too; the
// index then lacks or misdates entries for files changed shortly before.
// lost_tail_since() says from when, so that such a file is indexed again
// from itself rather than called damaged.
//
// Threads: every method may be called from any thread. Reads use one
// connection of their own under a lock; the writer thread another.
#include "service/env.h"
#include "service/crypto.h"
#include "service/thread_annotations.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace drisk {

class IndexStatement;

enum class FileState : int { intact = 0, damaged = 1, missing = 2 };

struct IndexEntry {
    std::string path;  // below the backup folder, "/" between the components
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    Digest digest{};
    std::int64_t stored_at = 0;  // s since 1970: when an upload placed it, or when it was found
    bool from_phone = true;      // false: found in a device folder, placed by no upload
    FileState state = FileState::intact;
    std::string damage;           // what differs, in words, unless intact
    std::int64_t found_at = 0;    // s since 1970: when the damage was found
    std::int64_t checked_at = 0;  // s since 1970: last read in full (or stored)
};

// The index's file name, directly in the backup folder where no device
// folder can be (their names never begin with a dot).
inline constexpr std::string_view INDEX_FILE = ".drisk-index.sqlite";

// Whether a path of the index is a copy in the versions folder.
bool is_version_path(std::string_view path);

// What the index of a folder holds, read without writing anything (for a
// face while the service may be running): no value when there is no index.
struct IndexSummary {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::vector<IndexEntry> findings;  // every entry not intact, by path
};
// Throws StorageError when the index is there but cannot be read.
std::optional<IndexSummary> read_index_summary(int root);

// The entries below each of `prefixes` ("Pixel 8/DCIM/"), read the same
// way, by path: no value when there is no index. Throws StorageError as
// above.
std::optional<std::unordered_map<std::string, IndexEntry>> read_index_entries(
    int root, const std::vector<std::string>& prefixes);
// Forgets the entries of files that the user had removed (old copies
// pruned), when the folder has an index. Throws StorageError.
void forget_in_index(int root, const std::vector<std::string>& paths);

class DigestIndex {
public:
    // Opens the index of the backup folder open as `root`, making it when
    // missing. An index that cannot be read (damaged, truncated, not an
    // index) is moved aside and a new one made: it is completed from the
    // files. Throws StorageError when no index can be had at all.
    // `hold_writes`: nothing queued is ever committed (for a crash between
    // a placement and its write). `guest`: a one-off command's, beside the
    // service's perhaps; it places nothing, so it leaves the marks of a
    // clean or unclean close to the service. Its clocks and waits are
    // `env`'s, which must outlive it.
    static std::unique_ptr<DigestIndex> open(int root, bool hold_writes = false, bool guest = false,
                                             Env& env = Env::system());
    // Commits what is queued and notes a clean close.
    ~DigestIndex();
    // The same at once, whoever still holds the index: later writes are
    // dropped (the files are the truth) and reads fail. For the moment the
    // process ends.
    void close() EXCLUDES(mu_, read_mu_);
    DigestIndex(const DigestIndex&) = delete;
    DigestIndex& operator=(const DigestIndex&) = delete;

    // ---- queued writes, in order; none waits for the disk

    // The entry as given (a placed file: new content, or the same content
    // with the phone's time; `keep_stored_at` keeps the first placement's).
    void put(IndexEntry entry, bool keep_stored_at = false) EXCLUDES(mu_);
    // The entry of a file moved from `from` to `to`, findings and all.
    void move(const std::string& from, const std::string& to) EXCLUDES(mu_);
    void forget(const std::string& path) EXCLUDES(mu_);
    // A full read found the file as stored (or, when its times changed but
    // not its content, takes its new status).
    void checked(const IndexEntry& now_on_disk, std::int64_t at) EXCLUDES(mu_);
    // A full read found the file damaged or gone.
    void mark(const std::string& path, FileState state, std::string damage, std::int64_t at) EXCLUDES(mu_);

    // Waits until everything queued before the call is committed.
    void flush() EXCLUDES(mu_);
    // Whether `path` has writes queued or being committed: its entry is not
    // to be judged against the file yet. Now and then true for a path that
    // shares a counter with one that has (see pending_).
    bool pending(const std::string& path) EXCLUDES(mu_);
    // Whether the current copy at `path` is known damaged or gone. Cheap
    // when nothing is: the freshness check asks it for every entry.
    bool known_damaged(const std::string& path) const EXCLUDES(damaged_mu_);
    bool any_damaged() const { return damaged_count_.load(std::memory_order_acquire) != 0; }
    // The current copies below `prefix` known damaged or gone (a check
    // batch takes them once).
    std::set<std::string> known_damaged_below(const std::string& prefix) const EXCLUDES(damaged_mu_);

    // ---- reads of what is committed

    std::optional<IndexEntry> get(const std::string& path) EXCLUDES(read_mu_);
    // Up to `limit` entries last read before `before`, the longest unread
    // first, and below `prefix` ("" for all).
    std::vector<IndexEntry> due(std::int64_t before, std::size_t limit, const std::string& prefix = "")
        EXCLUDES(read_mu_);
    // Entries below `prefix` in path order after `after`, at most `limit`.
    std::vector<IndexEntry> range(const std::string& prefix, const std::string& after, std::size_t limit)
        EXCLUDES(read_mu_);
    // Every entry that is not intact.
    std::vector<IndexEntry> findings() EXCLUDES(read_mu_);
    // Files and bytes indexed below `prefix`.
    std::pair<std::uint64_t, std::uint64_t> totals(const std::string& prefix = "") EXCLUDES(read_mu_);
    // Reads the damaged current copies again from the file (another process,
    // `--verify`, may have found some).
    void reload_damaged() EXCLUDES(read_mu_, damaged_mu_);

    // Changes to files at or after this time (ns since 1970, the files'
    // ctime) may be missing from the index: the last run ended without
    // closing it. Empty when nothing can have been lost.
    std::optional<std::int64_t> lost_tail_since() const;
    // The files changed before `since` (a value lost_tail_since() gave) are
    // all indexed again: nothing of that tail is lost any more, unless a
    // write failed meanwhile.
    void tail_resolved(std::int64_t since);
    // Whether the index was made by this open (every file yet to be indexed).
    bool made_now() const { return made_now_; }
    // The last failure of a write, once, for the log ("" when none since).
    std::string take_problem() EXCLUDES(mu_);

private:
    explicit DigestIndex(Env& env);
    Env& env_;

    struct Op {
        enum class Kind { put, put_keep, move, forget, checked, mark } kind;
        IndexEntry entry;
        std::string to;  // move only
        std::int64_t queued_ns = 0;
        std::size_t slot = 0, to_slot = 0;  // of pending_, for entry.path and to
    };
    // Paths with writes queued or being committed, counted by a hash of the
    // path: asked seldom (by checks of single files), changed for every
    // write, so a fixed table of counters rather than a set of the paths.
    // Two paths may share a counter; one then counts as pending while the
    // other is, which only puts off its check.
    static constexpr std::size_t PENDING_SLOTS = 4096;
    static std::size_t pending_slot(const std::string& path);
    void enqueue(Op op) EXCLUDES(mu_);
    void writer_loop() EXCLUDES(mu_);
    struct Writes;
    // Copies the log into the index file when no reader stands in the way
    // (the writer thread's).
    void checkpoint();
    int log_pages_ = 0;  // the writer thread's estimate of the log's growth since the last checkpoint
    // Runs one batch in one transaction; the failure's text or "".
    std::string commit(Writes& w, const std::vector<Op>& ops, std::int64_t safe_before);
    // Notes that changes from `since` on may be missing from the index.
    void lost_from(std::int64_t since);
    void note_damage(const std::string& path, bool damaged) EXCLUDES(damaged_mu_);

    sqlite3* writer_db_ = nullptr;  // the writer thread's own
    sqlite3* reader_db_ GUARDED_BY(read_mu_) = nullptr;
    std::unique_ptr<IndexStatement> get_ GUARDED_BY(read_mu_);
    Mutex read_mu_;

    Mutex mu_;
    std::condition_variable_any wake_;
    std::condition_variable_any done_;
    std::deque<Op> queue_ GUARDED_BY(mu_);
    std::array<std::uint32_t, PENDING_SLOTS> pending_ GUARDED_BY(mu_){};
    std::uint64_t queued_total_ GUARDED_BY(mu_) = 0;
    std::uint64_t committed_total_ GUARDED_BY(mu_) = 0;
    bool stopping_ GUARDED_BY(mu_) = false;
    bool closed_ GUARDED_BY(mu_) = false;
    bool close_done_ GUARDED_BY(mu_) = false;
    int flushing_ GUARDED_BY(mu_) = 0;
    std::string problem_ GUARDED_BY(mu_);

    mutable Mutex damaged_mu_;
    std::set<std::string> damaged_ GUARDED_BY(damaged_mu_);
    std::atomic<std::size_t> damaged_count_{0};

    static constexpr std::int64_t NOTHING_LOST = INT64_MAX;
    std::atomic<std::int64_t> lost_tail_since_{NOTHING_LOST};
    bool made_now_ = false;
    bool hold_writes_ = false;
    bool guest_ = false;
    std::thread writer_;
};

}  // namespace drisk
