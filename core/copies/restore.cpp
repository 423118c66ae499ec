/*
 * Gets stored copies back out of the backup folder. A restore first settles the whole list of
 * copies and their names in the target, then opens both folders and writes file after file
 * relative to those two descriptors. Trouble with one file is recorded in the result and the next
 * file follows, while trouble with the request or the folders throws before any file is written.
 * Saving a single copy takes the same path through the folder checks and the copy loop, but throws
 * instead of recording.
 */
#include "core/copies/restore.h"

#include "service/byte_text.h"
#include "service/count_text.h"
#include "service/errors.h"
#include "service/log_text.h"
#include "service/store/fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace drisk {
namespace fs = std::filesystem;

namespace {

// Size of one read; progress within a file is reported after 8 of them, 8 MiB.
constexpr std::size_t CHUNK = 1 << 20;
constexpr std::int64_t NS = 1000000000;

// "Photos/2024/a.jpg" gives "Photos/2024"; "a.jpg" gives "", which the folder openers take as the
// starting folder itself.
std::string parent_of(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string name_of(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// "a/b" gives "a" and "b": from goes 0, 2, 4 and the loop ends past the size of 3. An empty path
// gives no parts.
std::vector<std::string> parts_of(const std::string& rel) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (!rel.empty() && from <= rel.size()) {
        const std::size_t slash = std::min(rel.find('/', from), rel.size());
        parts.push_back(rel.substr(from, slash - from));
        from = slash + 1;
    }
    return parts;
}

// Opens a folder of the backup folder for reading, part by part, no link followed.
Fd open_source_folder(int root, const std::string& rel) {
    // A duplicate, because cur is replaced at each step and the caller's descriptor must stay open
    // for the next file.
    Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (const std::string& part : parts_of(rel)) {
        if (!cur) break;
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(cur.get(), part.c_str(), flags | O_NOATIME);
        // The system refuses O_NOATIME with EPERM for a folder of another owner; reading it
        // matters more than its access time.
        if (fd < 0 && errno == EPERM) fd = ::openat(cur.get(), part.c_str(), flags);
        cur = Fd(fd);
    }
    return cur;
}

// Why a name or a folder could not be made in the target.
std::string write_error_text(int err) {
    if (err == EINVAL || err == EILSEQ || err == ENAMETOOLONG) {
        return fmt::format("the target's file system cannot hold this name ({})", os_error_text(err));
    }
    // Comes from O_EXCL when overwriting was not asked for, and then for a link too; with
    // overwriting, O_NOFOLLOW reports a link as ELOOP.
    if (err == EEXIST) return "already in the target folder; it is left as it is";
    if (err == ELOOP) return "a link stands in its place in the target folder";
    return os_error_text(err);
}

// Trouble on the target's side, as an errno. It is no std::exception, so handlers can tell it from
// the std::runtime_error thrown for the backup's side.
struct WriteFailure {
    int err;
};

// Opens (making it when missing) a folder below the target, never through a link.
Fd open_target_folder(int target, const std::string& rel) {
    Fd cur(::fcntl(target, F_DUPFD_CLOEXEC, 0));
    for (const std::string& part : parts_of(rel)) {
        // EEXIST is no failure yet: the name may be a folder made for an earlier file. If it is a
        // file or a link instead, the openat below refuses it.
        if (::mkdirat(cur.get(), part.c_str(), 0777) != 0 && errno != EEXIST) throw WriteFailure{errno};
        cur = Fd(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!cur) throw WriteFailure{errno};
    }
    return cur;
}

// Copies one stored copy into place; the partial file goes on failure.
std::int64_t copy_one(int root, const FileCopy& copy, int target, const std::string& dest, bool overwrite,
                      const std::function<void(std::int64_t)>& on_bytes) {
    // The source is opened before anything in the target is made or truncated, so a copy that
    // cannot be read leaves the target as it was.
    const Fd from_dir = open_source_folder(root, parent_of(copy.stored_path));
    if (!from_dir) throw std::runtime_error(fmt::format("cannot read it in the backup folder: {}", os_error_text(errno)));
    const std::string from_name = name_of(copy.stored_path);
    constexpr int read_flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    Fd from(::openat(from_dir.get(), from_name.c_str(), read_flags | O_NOATIME));
    if (!from && errno == EPERM) from = Fd(::openat(from_dir.get(), from_name.c_str(), read_flags));
    if (!from) throw std::runtime_error(fmt::format("cannot read it in the backup folder: {}", os_error_text(errno)));

    const Fd to_dir = open_target_folder(target, parent_of(dest));
    const std::string to_name = name_of(dest);
    const int write_flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    Fd to(::openat(to_dir.get(), to_name.c_str(), write_flags, 0666));
    if (!to) throw WriteFailure{errno};
    std::vector<char> buf(CHUNK);
    std::int64_t total = 0;
    // The errno arrives by value, so the unlink cannot change the reason that is thrown.
    auto fail = [&](int err) {
        ::unlinkat(to_dir.get(), to_name.c_str(), 0);
        throw WriteFailure{err};
    };
    for (;;) {
        const ssize_t got = ::read(from.get(), buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::unlinkat(to_dir.get(), to_name.c_str(), 0);
            throw std::runtime_error(fmt::format("cannot read it in the backup folder: {}", os_error_text(err)));
        }
        if (got == 0) break;
        // A write may take less than it was given: of 1048576 bytes the first may take 1000000,
        // and the next starts there with the remaining 48576.
        for (ssize_t off = 0; off < got;) {
            const ssize_t put = ::write(to.get(), buf.data() + off, static_cast<std::size_t>(got - off));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) fail(errno);
            off += put;
        }
        total += got;
        on_bytes(got);
    }
    // Access time first, then modification time. A phone_time of 1714571110500000000 becomes
    // 1714571110 s and 500000000 ns.
    const timespec times[2] = {{0, UTIME_NOW},
                               {static_cast<time_t>(copy.phone_time / NS), static_cast<long>(copy.phone_time % NS)}};
    // Only after the last write, since each write would set the modification time to now again.
    if (::futimens(to.get(), times) != 0) fail(errno);
    // Some file systems report a failed write only on close, so its result counts. release() gives
    // up the descriptor, which must not be closed twice.
    if (::close(to.release()) != 0) fail(errno);
    return total;
}

// Inode numbers are unique only within one file system, so the device has to match too.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when the open folder `dir` is the backup folder or lies below it,
// asked of the folders themselves (their device and inode), going up "..".
bool inside(int dir, const struct stat& backup) {
    Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; cur && depth < 4096; ++depth) {
        struct stat st {};
        if (::fstat(cur.get(), &st) != 0) return true;  // cannot tell: refuse
        if (same_file(st, backup)) return true;
        Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!up || ::fstat(up.get(), &above) != 0) return true;
        // At the root ".." leads back to the root itself, which is how the climb knows that it has
        // passed every folder above without meeting the backup folder.
        if (same_file(above, st)) return false;  // the root
        cur = std::move(up);
    }
    // Reached when a descriptor could not be duplicated or the climb is too deep; being unable to
    // tell counts as inside.
    return true;
}

std::string refusal(const fs::path& target, const fs::path& backup) {
    return fmt::format("The folder {} lies inside the backup folder {}; a restore never writes there. Pick a folder "
                       "outside it.",
                       target.string(), backup.string());
}

// Both stay open for the whole restore, so the folder that was checked is the one written to, even
// if its path is renamed meanwhile.
struct Targets {
    Fd root;  // the backup folder, for reading
    Fd out;   // the target folder
};

// Where a restore goes: never into the backup folder, however the path
// leads there; made when missing, once that is sure.
Targets open_targets(const fs::path& backup_dir, const fs::path& target_path, const std::string& leaf) {
    const fs::path backup = fs::canonical(backup_dir);
    const fs::path target = fs::absolute(target_path);
    // The target's tail may not exist yet, hence weakly_canonical. The leaf is checked as well:
    // with the backup in /mnt/backup, the target /mnt is outside, but a leaf named "backup" would
    // land in it.
    for (const fs::path& p : {fs::weakly_canonical(target), fs::weakly_canonical(target / leaf)}) {
        // Compares whole path parts, not characters: /mnt/b2 does not count as inside /mnt/b.
        // Reaching the end of the backup's parts means that all of them lead the target's path.
        const auto [b, t] = std::mismatch(backup.begin(), backup.end(), p.begin(), p.end());
        if (b == backup.end()) throw std::runtime_error(refusal(target, backup));
    }
    struct stat backup_st {};
    if (::stat(backup.c_str(), &backup_st) != 0) throw std::runtime_error(fmt::format("{}: {}", os_error_text(errno), backup.string()));
    Targets t;
    t.root = Fd(::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME));
    if (!t.root && errno == EPERM) t.root = Fd(::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!t.root) throw std::runtime_error(fmt::format("{}: {}", os_error_text(errno), backup.string()));
    std::error_code ec;
    // A failure here is not final: opening the folder below decides, and ec only supplies the
    // better reason.
    fs::create_directories(target, ec);
    t.out = Fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!t.out) {
        throw std::runtime_error(fmt::format("The folder {} cannot be used: {}.", target.string(),
                                             ec ? ec.message() : os_error_text(errno)));
    }
    // Asks again by device and inode, now that the folder exists and is open; this finds a backup
    // folder mounted at a second place, which comparing paths cannot.
    if (inside(t.out.get(), backup_st)) throw std::runtime_error(refusal(target, backup));
    return t;
}

}  // namespace

RestoreResult restore_files(const RestoreRequest& r, const RestoreProgress& progress) {
    // What to write, decided before anything is written.
    PhoneCatalog catalog = read_catalog(r.backup_dir, r.phone, r.path);
    bool single = false;
    // No files below the path may mean that it names a file. Its parent folder is read and the one
    // entry with exactly this path taken: for "Photos/a.jpg", that entry of "Photos".
    if (catalog.files.empty() && !r.path.empty()) {
        PhoneCatalog above = read_catalog(r.backup_dir, r.phone, parent_of(r.path));
        catalog.files.clear();
        if (auto it = above.files.find(r.path); it != above.files.end()) catalog.files.insert(*it);
        single = true;
    }
    const std::string leaf = r.path.empty() ? r.phone : name_of(r.path);
    // The pointers lead into catalog.files, which must stay unchanged until the last copy is
    // written.
    std::vector<std::pair<std::string, const FileCopy*>> chosen;
    std::int64_t bytes_total = 0;
    for (const auto& [rel, copies] : catalog.files) {
        // Without a moment only a current copy counts, and it is always last; a file with nothing
        // but older copies is left out.
        const FileCopy* c = r.as_of ? copy_as_of(copies, *r.as_of)
                                    : (!copies.empty() && copies.back().current ? &copies.back() : nullptr);
        if (c == nullptr) continue;
        // For the path "Photos/2024", "Photos/2024/May/a.jpg" loses 12 characters, the slash
        // included, and goes to "2024/May/a.jpg". A single file is written under the leaf name
        // alone.
        const std::string below = single ? std::string() : r.path.empty() ? rel : rel.substr(r.path.size() + 1);
        chosen.emplace_back(below.empty() ? leaf : leaf + "/" + below, c);
        bytes_total += c->size;
    }
    const std::string what = r.path.empty() ? r.phone : r.phone + "/" + r.path;
    if (chosen.empty()) {
        throw std::runtime_error(
            r.as_of ? fmt::format("Nothing to restore: {} held no file on {}.", log_text(what), local_time_text(*r.as_of))
                    : fmt::format("Nothing to restore: {} holds no file.", log_text(what)));
    }

    // Only now is the target made, so a request that finds nothing leaves no empty folder behind.
    const Targets where = open_targets(r.backup_dir, r.target, leaf);
    const Fd& root = where.root;
    const Fd& out = where.out;
    RestoreResult result;
    std::int64_t bytes_done = 0;
    const auto files_total = static_cast<std::int64_t>(chosen.size());
    std::int64_t files_done = 0;
    // Runs on from file to file, so many small files add up to a report as well.
    std::int64_t since_report = 0;
    auto report = [&] {
        if (progress) progress(files_done, files_total, bytes_done, bytes_total);
    };
    for (const auto& [dest, copy] : chosen) {
        try {
            // result.bytes grows only when a file is complete, whereas bytes_done also keeps the
            // chunks of a file that failed later.
            result.bytes += copy_one(root.get(), *copy, out.get(), dest, r.overwrite, [&](std::int64_t n) {
                bytes_done += n;
                since_report += n;
                if (since_report >= 8 * static_cast<std::int64_t>(CHUNK)) {
                    since_report = 0;
                    report();
                }
            });
            ++result.files;
            // An empty intact does not equal false, so a copy the index has not read is not listed
            // as damaged.
            if (copy->intact == false) result.damaged.emplace_back(dest, copy->damage);
        } catch (const WriteFailure& f) {
            result.not_restored.emplace_back(dest, write_error_text(f.err));
        } catch (const std::runtime_error& e) {
            result.not_restored.emplace_back(dest, e.what());
        }
        // Failed files count as done too, so the progress reaches files_total.
        ++files_done;
        report();
    }
    return result;
}

// The name is passed on as the leaf, so the destination itself is checked against the backup
// folder, not just its parent. A path ending in "/" has no file name and is refused. Errors in
// reading the copy pass through unchanged.
void save_copy(const fs::path& backup_dir, const FileCopy& copy, const fs::path& dest, bool overwrite) {
    const fs::path absolute = fs::absolute(dest);
    const std::string name = absolute.filename().string();
    if (name.empty()) throw std::runtime_error(fmt::format("Not a file name: {}", dest.string()));
    const Targets where = open_targets(backup_dir, absolute.parent_path(), name);
    try {
        copy_one(where.root.get(), copy, where.out.get(), name, overwrite, [](std::int64_t) {});
    } catch (const WriteFailure& f) {
        throw std::runtime_error(fmt::format("{} was not saved: {}.", absolute.string(), write_error_text(f.err)));
    }
}

// Lines for single files come first and the sums last. Damaged files are part of the restored
// count; those left out are not.
std::string restore_report(const RestoreResult& r, const fs::path& target) {
    std::string out;
    for (const auto& [path, why] : r.not_restored) out += fmt::format("Not restored: {}: {}.\n", log_text(path), why);
    for (const auto& [path, what] : r.damaged) {
        out += fmt::format("Restored as it is, but damaged in the backup: {}: {}.\n", log_text(path), log_text(what));
    }
    out += fmt::format("Restored {} ({}) into {}.", count_text(r.files, "file", "files"), byte_count_text(r.bytes),
                       target.string());
    if (const auto n = static_cast<std::int64_t>(r.not_restored.size()); n > 0) {
        out += fmt::format(" {} not restored.", count_text(n, "file was", "files were"));
    }
    if (const auto n = static_cast<std::int64_t>(r.damaged.size()); n > 0) {
        out += fmt::format(" {} damaged in the backup.", count_text(n, "file restored is", "files restored are"));
    }
    return out + "\n";
}

}  // namespace drisk
