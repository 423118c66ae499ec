/*
 * Reconstructs the history of a phone's files from what the backup folder holds. read_catalog
 * walks the phone's folder and then its versions folder, gathers the copies of one file under one
 * path, and lets the digest index say which are intact or damaged. Once both walks are done,
 * settle sorts each list oldest first, with the current copy last, and derives when each was
 * stored and replaced. copy_as_of depends on that order, and the table and the JSON text run
 * through it backwards. Times are nanoseconds since the epoch.
 */
#include "core/copies/file_copies.h"

#include "service/byte_text.h"
#include "service/count_text.h"
#include "service/errors.h"
#include "service/local_time.h"
#include "service/log_text.h"
#include "core/retention/prune_versions.h"
#include "service/protocol.h"
#include "service/store/digest_index.h"
#include "service/store/fd.h"
#include "service/store/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <unordered_map>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace drisk {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t NS = 1000000000;

// The seconds are widened before the multiplication, so the product is computed in 64 bits.
std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * NS + t.tv_nsec; }

// Accepts the empty path and names joined by single slashes. The loop runs while `from <= size` so
// that a trailing slash is caught: for "a/" the second round starts at 2, finds an empty part and
// refuses. A leading or doubled slash fails the same way.
bool plain_relative(const std::string& path) {
    if (path.empty()) return true;
    std::size_t from = 0;
    while (from <= path.size()) {
        const std::size_t slash = std::min(path.find('/', from), path.size());
        const std::string part = path.substr(from, slash - from);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
        from = slash + 1;
    }
    return true;
}

// Opens `rel` below the open folder `at` name by name, never through a link.
Fd open_below(int at, const std::string& rel, int& err) {
    // Works on a duplicate, so the caller's descriptor stays open when `cur` is replaced; an empty
    // `rel` returns this duplicate of the folder itself.
    Fd cur(::fcntl(at, F_DUPFD_CLOEXEC, 0));
    std::size_t from = 0;
    while (cur && !rel.empty() && from <= rel.size()) {
        const std::size_t slash = std::min(rel.find('/', from), rel.size());
        const std::string part = rel.substr(from, slash - from);
        // O_NOFOLLOW guards only the last name of a path. Opening one name at a time makes each
        // name the last, so a link in the middle is refused too.
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(cur.get(), part.c_str(), flags | O_NOATIME);
        // Linux grants O_NOATIME only to the file's owner or a privileged process; others get
        // EPERM and open without it, which may update the access time.
        if (fd < 0 && errno == EPERM) fd = ::openat(cur.get(), part.c_str(), flags);
        // Saved before the assignment below, since closing the previous descriptor could change
        // errno.
        err = errno;
        cur = Fd(fd);
        from = slash + 1;
    }
    return cur;
}

// An empty side adds no slash, so a file at the top gets "x.jpg" as its path and not "/x.jpg".
std::string joined(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "/" + b;
}

std::string parent_of(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Walks one side (the phone's folder or its versions folder) below `folder`.
void walk_side(int root, const std::string& top, const std::string& folder, PhoneCatalog& out,
               const std::function<void(const std::string& rel, int parent, const char* name)>& visit) {
    int err = 0;
    const Fd dir = open_below(root, joined(top, folder), err);
    if (!dir) {
        // A missing folder is ordinary, as for a phone without old copies, and is passed over.
        // Other failures are noted and the catalog goes on with what can be read.
        if (err != ENOENT) out.problems.push_back(fmt::format("{}: {}", log_text(joined(top, folder)), os_error_text(err)));
        return;
    }
    const bool read = walk_tree(dir.get(), [&](const std::string& rel, int parent, const char* name, unsigned char type) {
        if (type == DT_REG) visit(rel, parent, name);
    });
    if (!read) out.problems.push_back(fmt::format("{}: cannot be read", log_text(joined(top, folder))));
}

// Orders the old copies and gives each copy its stored and replaced times.
void settle(FileCopies& copies) {
    const auto current = std::find_if(copies.begin(), copies.end(), [](const FileCopy& c) { return c.current; });
    FileCopy now;
    const bool has_current = current != copies.end();
    if (has_current) {
        // Copied out before the erase, which invalidates the iterator. With the current copy set
        // aside, the rest all have `replaced` set, which the sort below dereferences unchecked.
        now = *current;
        copies.erase(current);
    }
    std::sort(copies.begin(), copies.end(), [](const FileCopy& a, const FileCopy& b) {
        return std::tie(*a.replaced, a.phone_time, a.stored_path) < std::tie(*b.replaced, b.phone_time, b.stored_path);
    });
    // A copy cannot have been replaced after its successor arrived, nor the
    // last one after the current one did: a change time later than that was
    // set by something else (a copy of the folder, a change of owner). Then
    // the change times say nothing and the phone's times order the copies;
    // each was replaced at the earliest when its successor was made.
    bool disturbed = false;
    // Comparing the last copy is enough: the list is sorted by `replaced`, so if any copy is later
    // than the current one's change time, the last is. With 500 for the last old copy and 400 for
    // the current one, the times are disturbed. Without a current copy there is nothing to compare
    // with, and the change times stand.
    if (has_current && !copies.empty() && *copies.back().replaced > *now.stored) disturbed = true;
    if (disturbed) {
        std::sort(copies.begin(), copies.end(), [](const FileCopy& a, const FileCopy& b) {
            return std::tie(a.phone_time, a.stored_path) < std::tie(b.phone_time, b.stored_path);
        });
        for (std::size_t i = 0; i < copies.size(); ++i) {
            // Old copies made at 10 and 20 with a current one made at 30 get 20 and 30 as their
            // replaced times.
            copies[i].replaced = i + 1 < copies.size() ? copies[i + 1].phone_time : now.phone_time;
            copies[i].replaced_inferred = true;
        }
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        // A copy arrived when its predecessor was moved aside, so replaced times of 100 and 200
        // give the second copy a stored time of 100. The oldest has no predecessor and its arrival
        // stays unknown. An inferred time stays marked as inferred when it is passed on.
        copies[i].stored = i == 0 ? std::nullopt : copies[i - 1].replaced;
        copies[i].stored_inferred = i > 0 && copies[i - 1].replaced_inferred;
    }
    if (has_current) {
        if (!copies.empty()) {
            // The predecessor's replaced time is closer than the current file's own change time,
            // which any later change of mode or owner moves on. With no older copy, that change
            // time is kept.
            now.stored = copies.back().replaced;
            now.stored_inferred = copies.back().replaced_inferred;
        }
        copies.push_back(std::move(now));
    }
}

using IndexStates = std::unordered_map<std::string, IndexEntry>;

// What the digest index knows of the copies below `folder`; none when the
// folder has no index, or it cannot be read (then said among the problems).
std::optional<IndexStates> index_states(int root, const std::string& phone, const std::string& folder,
                                        PhoneCatalog& out) {
    // The closing slash ends the text at a whole name: "p/DCIM/" is not also the start of
    // "p/DCIM2/x".
    const std::string below = folder.empty() ? std::string() : folder + "/";
    try {
        return read_index_entries(root, {phone + "/" + below, fmt::format("{}/{}/{}", VERSIONS_DIR, phone, below)});
    } catch (const StorageError& e) {
        out.problems.push_back(fmt::format("the digest index: {}", e.what()));
        return std::nullopt;
    }
}

// The index's word on a copy: damage stays said until the scrub or an
// upload finds otherwise; "intact" holds only while the file is the one
// that was read (same size, time and inode), else nothing is known yet.
void judge(FileCopy& c, const struct stat& st, const std::optional<IndexStates>& states) {
    // Without an index or an entry in it, `intact` stays unset, which means unknown and not
    // damaged.
    if (!states) return;
    const auto it = states->find(c.stored_path);
    if (it == states->end()) return;
    const IndexEntry& e = it->second;
    if (e.state != FileState::intact) {
        c.intact = false;
        c.damage = e.damage;
    } else if (e.size == st.st_size && e.mtime_ns == ns_of(st.st_mtim) && e.inode == static_cast<std::uint64_t>(st.st_ino)) {
        c.intact = true;
    }
}

// The mark brings a 19-character time to 21, the width of the Stored and Replaced columns in
// copies_table.
std::string time_cell(const std::optional<std::int64_t>& t, bool inferred) {
    if (!t) return "-";
    return local_time_text(*t) + (inferred ? " ~" : "");
}

}  // namespace

// Returns the copies of every file below `folder`, keyed by the path below the phone; an empty
// `folder` takes in the whole phone. Throws on an unusable name or when the backup folder cannot
// be opened; later trouble goes to `problems` beside a partial result.
PhoneCatalog read_catalog(const fs::path& backup_dir, const std::string& phone, const std::string& folder) {
    // The phone must be a single folder name. The versions folder lies beside the phones' folders
    // and would otherwise pass for one.
    if (phone.empty() || phone.find('/') != std::string::npos || !plain_relative(phone) || phone == VERSIONS_DIR) {
        throw std::runtime_error(fmt::format("Not a phone's name: \"{}\".", log_text(phone)));
    }
    if (!plain_relative(folder)) throw std::runtime_error(fmt::format("Not a path below a phone: \"{}\".", log_text(folder)));
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    Fd root(::open(backup_dir.c_str(), flags | O_NOATIME));
    if (!root && errno == EPERM) root = Fd(::open(backup_dir.c_str(), flags));
    if (!root) throw std::runtime_error(fmt::format("{}: {}", os_error_text(errno), backup_dir.string()));

    PhoneCatalog out;
    const std::optional<IndexStates> states = index_states(root.get(), phone, folder, out);
    walk_side(root.get(), phone, folder, out, [&](const std::string& rel, int parent, const char* name) {
        std::string_view n = name;
        if (n.starts_with(TEMP_PREFIX) && n.ends_with(TEMP_SUFFIX)) return;  // an upload under way
        struct stat st {};
        // A file can vanish or be exchanged between the listing and this call; it is then left out
        // without a note.
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        FileCopy c;
        c.stored_path = joined(phone, joined(folder, rel));
        c.current = true;
        c.size = st.st_size;
        c.phone_time = ns_of(st.st_mtim);
        c.stored = ns_of(st.st_ctim);  // at the latest
        judge(c, st, states);
        out.files[joined(folder, rel)].push_back(std::move(c));
    });
    const std::string versions = joined(std::string(VERSIONS_DIR), phone);
    walk_side(root.get(), versions, folder, out, [&](const std::string& rel, int parent, const char* name) {
        const auto v = parse_version_name(name);
        if (!v) {
            out.problems.push_back(fmt::format("{}: not named as an old copy", log_text(joined(versions, joined(folder, rel)))));
            return;
        }
        struct stat st {};
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        FileCopy c;
        c.stored_path = joined(versions, joined(folder, rel));
        c.size = st.st_size;
        c.phone_time = ns_of(st.st_mtim);
        // Moving a file aside sets its change time but not its modification time, so the first
        // tells when the copy was replaced and the second still holds the phone's time.
        c.replaced = ns_of(st.st_ctim);
        judge(c, st, states);
        // Puts the original name back in place of the version's, giving the same key as the first
        // walk: with folder "DCIM", an old copy of "x.jpg" in "a" joins the current file under
        // "DCIM/a/x.jpg".
        out.files[joined(folder, joined(parent_of(rel), v->original))].push_back(std::move(c));
    });
    for (auto& [path, copies] : out.files) settle(copies);
    return out;
}

// Finds the copy that was in place at `when`, or null if there was none; `copies` must be in the
// order settle leaves. A copy counts from its stored time up to, but not including, its replaced
// time: if the old one was replaced at 100, then 99 gives the old copy and 100 the next. The
// pointer leads into `copies` and lasts only as long as that list is unchanged.
const FileCopy* copy_as_of(const FileCopies& copies, std::int64_t when) {
    for (const FileCopy& c : copies) {
        if (c.replaced && *c.replaced <= when) continue;
        // The oldest copy came after the phone made it, whenever exactly.
        const std::int64_t arrived = c.stored ? *c.stored : c.phone_time;
        // The first copy not yet replaced decides: if it had not arrived by `when`, no later one
        // had.
        return arrived <= when ? &c : nullptr;
    }
    return nullptr;
}

std::string local_time_text(std::int64_t ns) {
    // Rounds down before the epoch too: -1 ns gives second -1, where plain division would give 0.
    return local_time(ns >= 0 ? ns / NS : (ns - NS + 1) / NS, "%Y-%m-%d %H:%M:%S");
}

// Gives the last nanosecond of the chosen second or minute, so copy_as_of counts a copy stored at
// any point within it. For the minute starting at second 600 that is one nanosecond before second
// 660.
std::int64_t as_of_instant(std::int64_t seconds, ChosenTo chosen) {
    return (seconds + (chosen == ChosenTo::minute ? 60 : 1)) * NS - 1;
}

// Reads "YYYY-MM-DD HH:MM", with or without ":SS", as local time and returns the end of that
// minute or second; other text gives none.
std::optional<std::int64_t> parse_local_time(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    const bool with_seconds = text.size() == 19;
    if (text.size() != 16 && !with_seconds) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // '0' in the pattern stands for any digit. The check is needed because sscanf's %2d would
        // also take blanks and signs.
        const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
        if (want == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != want) return std::nullopt;
    }
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d%n", &y, &mo, &d, &h, &mi, &used) != 5) return std::nullopt;
    if (with_seconds && std::sscanf(text.c_str() + 17, "%2d", &s) != 1) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime work out whether summer time applied on that date.
    tm.tm_isdst = -1;
    // Fields that are too large carry over. Hour 24 changes the day and fails the comparison of
    // days below, but 10:75 becomes 11:15 on the same day, so minutes and seconds are checked by
    // themselves.
    const std::time_t t = std::mktime(&tm);
    // mktime moves a 31st of February on; such a day is not one.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1 || s > 59 || mi > 59) return std::nullopt;
    return as_of_instant(static_cast<std::int64_t>(t), with_seconds ? ChosenTo::second : ChosenTo::minute);
}

std::string copies_table(const std::string& phone, const std::string& path, const FileCopies& copies) {
    // The State column appears only if the index has judged at least one copy; unjudged copies
    // then show "-".
    const bool states = std::any_of(copies.begin(), copies.end(), [](const FileCopy& c) { return c.intact.has_value(); });
    bool inferred = false;
    std::string out = fmt::format("{}/{}: {}\n", log_text(phone), log_text(path),
                                  count_text(static_cast<std::int64_t>(copies.size()), "copy", "copies"));
    out += fmt::format("{:<8} {:<21} {:<21} {:<19} {:>10}{}  {}\n", "Copy", "Stored", "Replaced", "Phone's time", "Size",
                       states ? "  State  " : "", "Kept as");
    // Newest first, the reverse of the stored order.
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        const FileCopy& c = *it;
        inferred = inferred || c.stored_inferred || c.replaced_inferred;
        const std::string state = !states ? "" : !c.intact ? "  -      " : *c.intact ? "  intact " : "  DAMAGED";
        out += fmt::format("{:<8} {:<21} {:<21} {:<19} {:>10}{}  {}\n", c.current ? "current" : "older",
                           time_cell(c.stored, c.stored_inferred), time_cell(c.replaced, c.replaced_inferred),
                           local_time_text(c.phone_time), byte_count_text(c.size), state, log_text(c.stored_path));
    }
    // Damage texts vary in length, so they follow the table in a second pass and leave its columns
    // aligned.
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        if (it->intact == false) out += fmt::format("DAMAGED {}: {}.\n", log_text(it->stored_path), log_text(it->damage));
    }
    if (inferred) {
        out += "~ inferred from the phone's times: the folder's change times were altered after the copies were moved "
               "aside.\n";
    }
    return out;
}

// Lists the copies newest first. Each time is given as local text to the second and as exact
// nanoseconds; what is unknown is null, so an unjudged copy differs from a damaged one, whose
// `intact` is false.
std::string copies_json(const std::string& phone, const std::string& path, const FileCopies& copies) {
    auto time_json = [](const std::optional<std::int64_t>& t) -> nlohmann::ordered_json {
        if (!t) return nullptr;
        return local_time_text(*t);
    };
    auto ns_json = [](const std::optional<std::int64_t>& t) -> nlohmann::ordered_json {
        if (!t) return nullptr;
        return *t;
    };
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        const FileCopy& c = *it;
        list.push_back({{"current", c.current},
                        {"stored_path", c.stored_path},
                        {"size", c.size},
                        {"phone_time", local_time_text(c.phone_time)},
                        {"phone_time_ns", c.phone_time},
                        {"stored", time_json(c.stored)},
                        {"stored_ns", ns_json(c.stored)},
                        {"stored_inferred", c.stored_inferred},
                        {"replaced", time_json(c.replaced)},
                        {"replaced_ns", ns_json(c.replaced)},
                        {"replaced_inferred", c.replaced_inferred},
                        {"intact", c.intact ? nlohmann::ordered_json(*c.intact) : nlohmann::ordered_json(nullptr)},
                        {"damage", c.damage.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.damage)}});
    }
    const nlohmann::ordered_json doc = {{"phone", phone}, {"path", path}, {"copies", list}};
    // Linux file names need not be valid UTF-8, and dump would throw on such bytes by default.
    // Here they become replacement characters, so a path in the output can differ from the name on
    // disk.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace drisk
