#include "service/store/digest_index.h"

#include "service/errors.h"
#include "service/protocol.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

namespace drisk {

namespace {

// A change and its queued write are this far apart at most (the write is
// queued right after the rename that made the change); a lost tail is
// counted from this much before the oldest write that was not committed.
constexpr std::int64_t QUEUE_GAP_NS = 5'000'000'000;

// Writes committed in one transaction at most.
constexpr std::size_t BATCH = 4096;

// Nobody waits for a commit (but flush()): writes gather this long, so that
// a busy moment makes a few large transactions, each page of the log
// written once for many files, and checkpoints (the index's only syncs)
// come seldom.
constexpr auto COMMIT_WINDOW = std::chrono::milliseconds(500);

// The log is copied into the index file (a checkpoint: the index's only
// syncs) once no write has come for this long, so that its syncs never
// compete with those of uploads placing files; or, in a long busy spell,
// once the log holds this many pages.
constexpr auto CHECKPOINT_WHEN_IDLE = std::chrono::seconds(2);
constexpr int CHECKPOINT_PAGES = 16384;

// The writer thread's niceness (0 normal, 19 the lowest).
constexpr int WRITER_NICENESS = 10;

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS files(
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  sha256 BLOB NOT NULL,
  stored_at INTEGER NOT NULL,
  from_phone INTEGER NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  damage TEXT NOT NULL DEFAULT '',
  found_at INTEGER NOT NULL DEFAULT 0,
  checked_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS files_by_check ON files(checked_at);
CREATE INDEX IF NOT EXISTS files_not_intact ON files(state) WHERE state != 0;
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
)sql";

constexpr const char* COLUMNS =
    "path, size, mtime_ns, inode, sha256, stored_at, from_phone, state, damage, found_at, checked_at";

struct DbError {
    std::string text;
};

[[noreturn]] void fail_db(sqlite3* db, const char* what) {
    throw DbError{fmt::format("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory")};
}

}  // namespace

// One prepared statement, finalised on every way out.
class IndexStatement {
public:
    IndexStatement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail_db(db, "index statement");
    }
    IndexStatement(sqlite3* db, const std::string& sql) : IndexStatement(db, sql.c_str()) {}
    ~IndexStatement() { sqlite3_finalize(st_); }
    IndexStatement(const IndexStatement&) = delete;
    IndexStatement& operator=(const IndexStatement&) = delete;

    IndexStatement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    IndexStatement& bind(int i, const std::string& v) {
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    IndexStatement& bind(int i, const Digest& d) {
        sqlite3_bind_blob(st_, i, d.data(), static_cast<int>(d.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // True while a row is there.
    bool step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) fail_db(db_, "index");
        return false;
    }
    void run() {
        step();
        reset();
    }
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    std::int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }
    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
        return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))) : std::string();
    }
    Digest digest(int col) const {
        Digest d{};
        if (sqlite3_column_bytes(st_, col) == static_cast<int>(d.size())) {
            std::memcpy(d.data(), sqlite3_column_blob(st_, col), d.size());
        }
        return d;
    }
    // An entry from a row of COLUMNS.
    IndexEntry entry() const {
        IndexEntry e;
        e.path = text(0);
        e.size = i64(1);
        e.mtime_ns = i64(2);
        e.inode = static_cast<std::uint64_t>(i64(3));
        e.digest = digest(4);
        e.stored_at = i64(5);
        e.from_phone = i64(6) != 0;
        const std::int64_t state = i64(7);
        e.state = state == 1 ? FileState::damaged : state == 2 ? FileState::missing : FileState::intact;
        e.damage = text(8);
        e.found_at = i64(9);
        e.checked_at = i64(10);
        return e;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

namespace {

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        DbError e{fmt::format("index: {}", err != nullptr ? err : sqlite3_errmsg(db))};
        sqlite3_free(err);
        throw e;
    }
}

// The index file named through the open backup folder, so that a folder
// renamed or replaced meanwhile is not the one opened.
std::string index_path(int root) {
    return fmt::format("/proc/self/fd/{}/{}", root, INDEX_FILE);
}

// SQLite's open() with the file's access time left alone where the system
// lets us (the files' owner, or root): --status, --versions and restores
// read the backup folder, the index included, without changing any time.
int open_without_atime(const char* path, int flags, int mode) {
    int fd = ::open(path, flags | O_NOATIME, mode);
    if (fd < 0 && errno == EPERM) fd = ::open(path, flags, mode);
    return fd;
}

// Installed once, before the process's first connection: every connection
// to the index is opened here.
void open_files_without_atime() {
    static const bool installed = [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        return vfs != nullptr && vfs->iVersion >= 3 && vfs->xSetSystemCall != nullptr &&
               vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_without_atime)) ==
                   SQLITE_OK;
    }();
    (void)installed;  // without it, reads only touch the index's access time
}

sqlite3* open_db(const std::string& path) {
    open_files_without_atime();
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        const std::string text = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw DbError{"index: " + text};
    }
    sqlite3_busy_timeout(db, 10000);  // --verify in another process may be committing
    return db;
}

// Makes the schema and proves the file readable through to its last page.
void prepare_db(sqlite3* db) {
    // The files are the truth and a lost tail is completed from them: the
    // log is synced at checkpoints only, never once per stored file.
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;");
    exec(db, SCHEMA);
    IndexStatement check(db, "PRAGMA quick_check(1)");
    if (!check.step() || check.text(0) != "ok") throw DbError{"index: " + check.text(0)};
}

std::int64_t meta(sqlite3* db, const char* key, std::int64_t fallback) {
    IndexStatement st(db, "SELECT value FROM meta WHERE key = ?1");
    st.bind(1, std::string(key));
    return st.step() ? st.i64(0) : fallback;
}

void set_meta(sqlite3* db, const char* key, std::int64_t value) {
    IndexStatement st(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
    st.bind(1, std::string(key)).bind(2, value).run();
}

void remove_side_files(int root) {
    for (const char* suffix : {"-wal", "-shm"}) {
        ::unlinkat(root, fmt::format("{}{}", INDEX_FILE, suffix).c_str(), 0);
    }
}

std::string prefix_pattern(const std::string& prefix) {
    // GLOB with its special characters taken literally.
    std::string out;
    for (const char c : prefix) {
        if (c == '*' || c == '?' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out + "*";
}

}  // namespace

bool is_version_path(std::string_view path) {
    return path.starts_with(VERSIONS_DIR) && path.size() > VERSIONS_DIR.size() && path[VERSIONS_DIR.size()] == '/';
}

namespace {

// The index of the folder open as `root`, opened for reading without
// writing anything; null when there is none. Throws DbError.
sqlite3* open_for_reading(int root) {
    struct stat st {};
    if (::fstatat(root, std::string(INDEX_FILE).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    // Without a log beside it the index was closed cleanly and holds
    // everything: read as a file that nobody changes, so that reading
    // writes nothing (not even the log's shared-memory file). With one, a
    // service writes it now, and its log is read as it stands.
    const bool closed = ::fstatat(root, fmt::format("{}-wal", INDEX_FILE).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    const std::string path = closed ? fmt::format("file:{}?immutable=1", index_path(root)) : index_path(root);
    open_files_without_atime();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
        const std::string text = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw DbError{"index: " + text};
    }
    sqlite3_busy_timeout(db, 10000);
    return db;
}

// Runs `read` on the index opened for reading; false when there is none.
// Throws StorageError when it is there but cannot be read.
bool read_index(int root, const std::function<void(sqlite3*)>& read) {
    sqlite3* db = nullptr;
    try {
        db = open_for_reading(root);
        if (db == nullptr) return false;
        read(db);
        sqlite3_close(db);
        return true;
    } catch (const DbError& e) {
        sqlite3_close(db);
        throw StorageError(e.text);
    }
}

}  // namespace

std::optional<IndexSummary> read_index_summary(int root) {
    IndexSummary out;
    const bool there = read_index(root, [&](sqlite3* db) {
        IndexStatement totals(db, "SELECT count(*), coalesce(sum(size), 0) FROM files");
        if (totals.step()) {
            out.files = static_cast<std::uint64_t>(totals.i64(0));
            out.bytes = static_cast<std::uint64_t>(totals.i64(1));
        }
        IndexStatement rows(db, fmt::format("SELECT {} FROM files WHERE state != 0 ORDER BY path", COLUMNS).c_str());
        while (rows.step()) out.findings.push_back(rows.entry());
    });
    if (!there) return std::nullopt;
    return out;
}

std::optional<std::unordered_map<std::string, IndexEntry>> read_index_entries(
    int root, const std::vector<std::string>& prefixes) {
    std::unordered_map<std::string, IndexEntry> out;
    const bool there = read_index(root, [&](sqlite3* db) {
        IndexStatement rows(db, fmt::format("SELECT {} FROM files WHERE path GLOB ?1", COLUMNS));
        for (const std::string& prefix : prefixes) {
            rows.bind(1, prefix_pattern(prefix));
            while (rows.step()) {
                IndexEntry e = rows.entry();
                std::string path = e.path;
                out.insert_or_assign(std::move(path), std::move(e));
            }
            rows.reset();
        }
    });
    if (!there) return std::nullopt;
    return out;
}

void forget_in_index(int root, const std::vector<std::string>& paths) {
    struct stat st {};
    if (paths.empty() || ::fstatat(root, std::string(INDEX_FILE).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const auto index = DigestIndex::open(root, false, true);
    for (const std::string& p : paths) index->forget(p);
    index->flush();
}

DigestIndex::DigestIndex(Env& env) : env_(env) {}

std::unique_ptr<DigestIndex> DigestIndex::open(int root, bool hold_writes, bool guest, Env& env) {
    std::unique_ptr<DigestIndex> index(new DigestIndex(env));
    index->hold_writes_ = hold_writes;
    index->guest_ = guest;
    const std::string path = index_path(root);
    struct stat st {};
    const bool existed = ::fstatat(root, std::string(INDEX_FILE).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // The folder is reached through its descriptor's link in /proc; the
    // index itself must be a plain file of the folder.
    const bool plain = !existed || S_ISREG(st.st_mode);
    // A log left beside a missing index belongs to an index that is gone.
    if (!existed) remove_side_files(root);
    index->made_now_ = !existed;
    try {
        try {
            if (!plain) throw DbError{"index: not a file"};
            index->writer_db_ = open_db(path);
            prepare_db(index->writer_db_);
        } catch (const DbError&) {
            // Unreadable: kept aside for whoever wants to look, and made anew
            // from the files.
            sqlite3_close(index->writer_db_);
            index->writer_db_ = nullptr;
            const std::string name(INDEX_FILE);
            if (::renameat(root, name.c_str(), root, (name + ".damaged").c_str()) != 0 && errno != ENOENT) {
                throw DbError{fmt::format("index: {}", os_error_text(errno))};
            }
            remove_side_files(root);
            index->made_now_ = true;
            index->writer_db_ = open_db(path);
            prepare_db(index->writer_db_);
        }
        const bool clean = meta(index->writer_db_, "clean", 1) != 0;
        if (!index->made_now_ && !clean) index->lost_tail_since_ = meta(index->writer_db_, "safe_before", 0);
        if (!guest) {
            // Synced, unlike every later commit: a power cut that takes the
            // log's unsynced tail must still leave the index marked as not
            // closed cleanly, or a file changed meanwhile would be judged
            // against its old entry and called damaged.
            exec(index->writer_db_, "PRAGMA synchronous=FULL; BEGIN IMMEDIATE");
            set_meta(index->writer_db_, "clean", 0);
            set_meta(index->writer_db_, "safe_before",
                     std::min<std::int64_t>(index->lost_tail_since_.load(), env.wall_ns() - QUEUE_GAP_NS));
            exec(index->writer_db_, "COMMIT; PRAGMA synchronous=NORMAL");
        }
        MutexLock lk(index->read_mu_);
        index->reader_db_ = open_db(path);
    } catch (const DbError& e) {
        throw StorageError(e.text);
    }
    index->reload_damaged();
    index->writer_ = std::thread([i = index.get()] { i->writer_loop(); });
    return index;
}

DigestIndex::~DigestIndex() { close(); }

void DigestIndex::close() {
    {
        MutexLock lk(mu_);
        if (closed_) {
            // Closed by another thread: done once that one is.
            while (!close_done_) env_.wait(done_, mu_);
            return;
        }
        closed_ = true;
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (writer_db_ != nullptr && !hold_writes_ && !guest_) {
        try {
            const std::int64_t lost = lost_tail_since_.load();
            set_meta(writer_db_, "clean", lost == NOTHING_LOST ? 1 : 0);
            if (lost != NOTHING_LOST) set_meta(writer_db_, "safe_before", lost);
        } catch (const DbError&) {
            // Left unclean: the next start completes the index from the files.
        }
    }
    sqlite3_close(writer_db_);
    writer_db_ = nullptr;
    {
        MutexLock lk(read_mu_);
        get_.reset();
        sqlite3_close(reader_db_);
        reader_db_ = nullptr;
    }
    MutexLock lk(mu_);
    close_done_ = true;
    done_.notify_all();
}

std::optional<std::int64_t> DigestIndex::lost_tail_since() const {
    const std::int64_t v = lost_tail_since_.load();
    if (v == NOTHING_LOST) return std::nullopt;
    return v;
}

void DigestIndex::tail_resolved(std::int64_t since) {
    std::int64_t expected = since;
    lost_tail_since_.compare_exchange_strong(expected, NOTHING_LOST);
}

void DigestIndex::lost_from(std::int64_t since) {
    std::int64_t cur = lost_tail_since_.load();
    while (since < cur && !lost_tail_since_.compare_exchange_weak(cur, since)) {
    }
}

// ---- queued writes

void DigestIndex::put(IndexEntry entry, bool keep_stored_at) {
    note_damage(entry.path, entry.state != FileState::intact);
    enqueue(Op{keep_stored_at ? Op::Kind::put_keep : Op::Kind::put, std::move(entry), {}, 0});
}

void DigestIndex::move(const std::string& from, const std::string& to) {
    note_damage(from, false);
    IndexEntry e;
    e.path = from;
    enqueue(Op{Op::Kind::move, std::move(e), to, 0});
}

void DigestIndex::forget(const std::string& path) {
    note_damage(path, false);
    IndexEntry e;
    e.path = path;
    enqueue(Op{Op::Kind::forget, std::move(e), {}, 0});
}

void DigestIndex::checked(const IndexEntry& now_on_disk, std::int64_t at) {
    note_damage(now_on_disk.path, false);
    IndexEntry e = now_on_disk;
    e.checked_at = at;
    enqueue(Op{Op::Kind::checked, std::move(e), {}, 0});
}

void DigestIndex::mark(const std::string& path, FileState state, std::string damage, std::int64_t at) {
    note_damage(path, true);
    IndexEntry e;
    e.path = path;
    e.state = state;
    e.damage = std::move(damage);
    e.found_at = at;
    e.checked_at = at;
    enqueue(Op{Op::Kind::mark, std::move(e), {}, 0});
}

std::size_t DigestIndex::pending_slot(const std::string& path) {
    return std::hash<std::string>{}(path) % PENDING_SLOTS;
}

void DigestIndex::enqueue(Op op) {
    op.queued_ns = env_.wall_ns();
    op.slot = pending_slot(op.entry.path);
    if (op.kind == Op::Kind::move) op.to_slot = pending_slot(op.to);
    {
        MutexLock lk(mu_);
        if (closed_) return;
        ++pending_[op.slot];
        if (op.kind == Op::Kind::move) ++pending_[op.to_slot];
        queue_.push_back(std::move(op));
        ++queued_total_;
        // The writer waits for a first write, then gathers for a while
        // unless the batch is full: waking it for each would cost a switch
        // per stored file.
        if (queue_.size() != 1 && queue_.size() != BATCH) return;
    }
    wake_.notify_one();
}

void DigestIndex::note_damage(const std::string& path, bool damaged) {
    if (is_version_path(path)) return;
    if (!damaged && damaged_count_.load(std::memory_order_acquire) == 0) return;
    MutexLock lk(damaged_mu_);
    if (damaged) {
        damaged_.insert(path);
    } else {
        damaged_.erase(path);
    }
    damaged_count_.store(damaged_.size(), std::memory_order_release);
}

bool DigestIndex::known_damaged(const std::string& path) const {
    if (damaged_count_.load(std::memory_order_acquire) == 0) return false;
    MutexLock lk(damaged_mu_);
    return damaged_.contains(path);
}

std::set<std::string> DigestIndex::known_damaged_below(const std::string& prefix) const {
    std::set<std::string> out;
    if (damaged_count_.load(std::memory_order_acquire) == 0) return out;
    MutexLock lk(damaged_mu_);
    for (auto it = damaged_.lower_bound(prefix); it != damaged_.end() && it->starts_with(prefix); ++it) out.insert(*it);
    return out;
}

bool DigestIndex::pending(const std::string& path) {
    const std::size_t slot = pending_slot(path);
    MutexLock lk(mu_);
    return pending_[slot] != 0;
}

void DigestIndex::flush() {
    MutexLock lk(mu_);
    const std::uint64_t target = queued_total_;
    ++flushing_;
    wake_.notify_all();
    while (committed_total_ < target && !hold_writes_ && !closed_) env_.wait(done_, mu_);
    --flushing_;
}

std::string DigestIndex::take_problem() {
    MutexLock lk(mu_);
    return std::exchange(problem_, {});
}

// The writer's statements, prepared once for the thread's life.
struct DigestIndex::Writes {
    explicit Writes(sqlite3* db)
        : put(db, fmt::format("INSERT OR REPLACE INTO files({}) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                              COLUMNS)),
          put_keep(db, fmt::format("INSERT INTO files({}) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                                   "ON CONFLICT(path) DO UPDATE SET size = ?2, mtime_ns = ?3, inode = ?4, "
                                   "sha256 = ?5, from_phone = ?7, state = ?8, damage = ?9, found_at = ?10, "
                                   "checked_at = ?11",
                                   COLUMNS)),
          move_copy(db, fmt::format("INSERT OR REPLACE INTO files({0}) SELECT ?2, size, mtime_ns, inode, sha256, "
                                    "stored_at, from_phone, state, damage, found_at, checked_at FROM files "
                                    "WHERE path = ?1",
                                    COLUMNS)),
          forget(db, "DELETE FROM files WHERE path = ?1"),
          checked(db, "UPDATE files SET size = ?2, mtime_ns = ?3, inode = ?4, checked_at = ?5, state = 0, "
                      "damage = '', found_at = 0 WHERE path = ?1 AND sha256 = ?6"),
          mark(db, "UPDATE files SET found_at = CASE WHEN state = ?2 AND found_at != 0 THEN found_at ELSE ?4 END, "
                   "state = ?2, damage = ?3, checked_at = ?4 WHERE path = ?1"),
          meta(db, "INSERT OR REPLACE INTO meta(key, value) VALUES('safe_before', ?1)") {}
    IndexStatement put, put_keep, move_copy, forget, checked, mark, meta;
};

void DigestIndex::writer_loop() {
    // Nobody waits for the index: its work takes the processor only when
    // uploads leave it free. It needs a few microseconds per stored file,
    // which even a niced thread gets.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), WRITER_NICENESS);
    std::optional<Writes> writes;
    std::string unprepared;
    try {
        writes.emplace(writer_db_);
    } catch (const DbError& e) {
        unprepared = e.text;  // every batch then fails with it, and is said
    }
    std::vector<Op> batch;
    for (;;) {
        std::int64_t safe_before = 0;
        bool idle = false;
        {
            MutexLock lk(mu_);
            if (log_pages_ > 0 && queue_.empty() && !stopping_) {
                const auto idle_until = env_.steady() + CHECKPOINT_WHEN_IDLE;
                while (queue_.empty() && !stopping_ && env_.steady() < idle_until) {
                    env_.wait_until(wake_, mu_, idle_until);
                }
                idle = queue_.empty() && !stopping_;
            }
        }
        if (idle) {
            checkpoint();
            continue;
        }
        {
            MutexLock lk(mu_);
            while ((queue_.empty() || hold_writes_) && !stopping_) env_.wait(wake_, mu_);
            if (queue_.empty() || hold_writes_) return;
            const auto until = env_.steady() + COMMIT_WINDOW;
            while (!stopping_ && flushing_ == 0 && queue_.size() < BATCH && env_.steady() < until) {
                env_.wait_until(wake_, mu_, until);
            }
            const std::size_t n = std::min(queue_.size(), BATCH);
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
            // Every change older than the oldest write still queued is in
            // this batch or committed before.
            safe_before = (queue_.empty() ? env_.wall_ns() : queue_.front().queued_ns) - QUEUE_GAP_NS;
        }
        safe_before = std::min(safe_before, lost_tail_since_.load());
        const std::string failed = writes ? commit(*writes, batch, safe_before) : unprepared;
        if (log_pages_ >= CHECKPOINT_PAGES) checkpoint();
        if (!failed.empty()) lost_from(batch.front().queued_ns - QUEUE_GAP_NS);
        {
            MutexLock lk(mu_);
            for (const Op& op : batch) {
                --pending_[op.slot];
                if (op.kind == Op::Kind::move) --pending_[op.to_slot];
            }
            committed_total_ += batch.size();
            if (!failed.empty()) problem_ = failed;
        }
        done_.notify_all();
        batch.clear();
    }
}


void DigestIndex::checkpoint() {
    int log = 0;
    int copied = 0;
    // Readers may keep some of it in the log; the next checkpoint takes it.
    sqlite3_wal_checkpoint_v2(writer_db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    log_pages_ = 0;
}

std::string DigestIndex::commit(Writes& w, const std::vector<Op>& ops, std::int64_t safe_before) {
    try {
        exec(writer_db_, "BEGIN IMMEDIATE");
        try {
            IndexStatement& put = w.put;
            IndexStatement& put_keep = w.put_keep;
            IndexStatement& move_copy = w.move_copy;
            IndexStatement& forget = w.forget;
            IndexStatement& checked = w.checked;
            IndexStatement& mark = w.mark;
            for (const Op& op : ops) {
                const IndexEntry& e = op.entry;
                switch (op.kind) {
                    case Op::Kind::put:
                    case Op::Kind::put_keep: {
                        IndexStatement& st = op.kind == Op::Kind::put ? put : put_keep;
                        st.bind(1, e.path).bind(2, e.size).bind(3, e.mtime_ns);
                        st.bind(4, static_cast<std::int64_t>(e.inode)).bind(5, e.digest).bind(6, e.stored_at);
                        st.bind(7, std::int64_t{e.from_phone}).bind(8, static_cast<std::int64_t>(e.state));
                        st.bind(9, e.damage).bind(10, e.found_at).bind(11, e.checked_at).run();
                        break;
                    }
                    case Op::Kind::move:
                        move_copy.bind(1, e.path).bind(2, op.to).run();
                        forget.bind(1, e.path).run();
                        break;
                    case Op::Kind::forget:
                        forget.bind(1, e.path).run();
                        break;
                    case Op::Kind::checked:
                        checked.bind(1, e.path).bind(2, e.size).bind(3, e.mtime_ns);
                        checked.bind(4, static_cast<std::int64_t>(e.inode)).bind(5, e.checked_at).bind(6, e.digest).run();
                        break;
                    case Op::Kind::mark:
                        mark.bind(1, e.path).bind(2, static_cast<std::int64_t>(e.state)).bind(3, e.damage);
                        mark.bind(4, e.found_at).run();
                        break;
                }
            }
            if (!guest_) w.meta.bind(1, safe_before).run();
            exec(writer_db_, "COMMIT");
            log_pages_ += static_cast<int>(ops.size() / 8 + 2);  // a rough count: pages a batch dirties
        } catch (const DbError&) {
            for (IndexStatement* st : {&w.put, &w.put_keep, &w.move_copy, &w.forget, &w.checked, &w.mark, &w.meta}) st->reset();
            sqlite3_exec(writer_db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const DbError& e) {
        return e.text;
    }
    return {};
}

// ---- reads

std::optional<IndexEntry> DigestIndex::get(const std::string& path) {
    MutexLock lk(read_mu_);
    if (reader_db_ == nullptr) throw StorageError("the digest index is closed");
    try {
        // Asked once per stored file when the index is completed: prepared once.
        if (!get_) get_ = std::make_unique<IndexStatement>(reader_db_, fmt::format("SELECT {} FROM files WHERE path = ?1", COLUMNS));
        IndexStatement& st = *get_;
        st.bind(1, path);
        std::optional<IndexEntry> out;
        if (st.step()) out = st.entry();
        st.reset();
        return out;
    } catch (const DbError& e) {
        get_.reset();
        throw StorageError(e.text);
    }
}

std::vector<IndexEntry> DigestIndex::due(std::int64_t before, std::size_t limit, const std::string& prefix) {
    MutexLock lk(read_mu_);
    if (reader_db_ == nullptr) throw StorageError("the digest index is closed");
    std::vector<IndexEntry> out;
    try {
        IndexStatement st(reader_db_, fmt::format("SELECT {} FROM files WHERE checked_at < ?1 AND path GLOB ?2 "
                                             "ORDER BY checked_at LIMIT ?3",
                                             COLUMNS)
                                     .c_str());
        st.bind(1, before).bind(2, prefix_pattern(prefix)).bind(3, static_cast<std::int64_t>(limit));
        while (st.step()) out.push_back(st.entry());
    } catch (const DbError& e) {
        throw StorageError(e.text);
    }
    return out;
}

std::vector<IndexEntry> DigestIndex::range(const std::string& prefix, const std::string& after, std::size_t limit) {
    MutexLock lk(read_mu_);
    if (reader_db_ == nullptr) throw StorageError("the digest index is closed");
    std::vector<IndexEntry> out;
    try {
        IndexStatement st(reader_db_, fmt::format("SELECT {} FROM files WHERE path > ?1 AND path GLOB ?2 "
                                             "ORDER BY path LIMIT ?3",
                                             COLUMNS)
                                     .c_str());
        st.bind(1, after).bind(2, prefix_pattern(prefix)).bind(3, static_cast<std::int64_t>(limit));
        while (st.step()) out.push_back(st.entry());
    } catch (const DbError& e) {
        throw StorageError(e.text);
    }
    return out;
}

std::vector<IndexEntry> DigestIndex::findings() {
    MutexLock lk(read_mu_);
    if (reader_db_ == nullptr) throw StorageError("the digest index is closed");
    std::vector<IndexEntry> out;
    try {
        IndexStatement st(reader_db_, fmt::format("SELECT {} FROM files WHERE state != 0 ORDER BY path", COLUMNS).c_str());
        while (st.step()) out.push_back(st.entry());
    } catch (const DbError& e) {
        throw StorageError(e.text);
    }
    return out;
}

std::pair<std::uint64_t, std::uint64_t> DigestIndex::totals(const std::string& prefix) {
    MutexLock lk(read_mu_);
    if (reader_db_ == nullptr) throw StorageError("the digest index is closed");
    try {
        IndexStatement st(reader_db_, "SELECT count(*), coalesce(sum(size), 0) FROM files WHERE path GLOB ?1");
        st.bind(1, prefix_pattern(prefix));
        st.step();
        return {static_cast<std::uint64_t>(st.i64(0)), static_cast<std::uint64_t>(st.i64(1))};
    } catch (const DbError& e) {
        throw StorageError(e.text);
    }
}

void DigestIndex::reload_damaged() {
    std::set<std::string> found;
    for (const IndexEntry& e : findings()) {
        if (!is_version_path(e.path)) found.insert(e.path);
    }
    MutexLock lk(damaged_mu_);
    damaged_ = std::move(found);
    damaged_count_.store(damaged_.size(), std::memory_order_release);
}

}  // namespace drisk
