/*
 * Turns folder arguments into a sorted stream of regular files with the paths the server will
 * store them under. check_folders() vets every argument before the walk reads any tree, so a bad
 * one throws with nothing visited. Then a Walker recurses, folder() listing one level and entry()
 * sorting out each item, and both add to one WalkResult as they call the visitor. Trouble below a
 * top folder is recorded as a problem and the walk goes on.
 */
#include "client/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace drisk::client {
namespace fs = std::filesystem;

namespace {

// The protocol's limit for one text field.
constexpr std::size_t PATH_LIMIT = 8192;

// Decodes each sequence to its code point, so that a well-shaped but forbidden one is caught too.
// C3 A9 gives len 2 and cp 3, then 3 << 6 | 0x29 = 0xE9, which passes; C0 80 gives 0, below the
// 0x80 that two bytes must reach, and fails. An empty string is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the name must not be read past it.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed.
        static constexpr std::uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string error_text(int err) { return std::strerror(err); }

// State of one walk; visit is borrowed, so the visitor must outlive it.
struct Walker {
    const WalkVisitor& visit;
    WalkResult out;

    void problem(std::string path, std::string reason) {
        out.problems.push_back({std::move(path), std::move(reason)});
        if (visit.problem) visit.problem(out.problems.back());
    }

    // Reads one folder whole (names and status, relative to the open folder,
    // which spares resolving the full path for every file), closes it, then
    // descends: one open folder at a time, so deep trees never run out of
    // file descriptors.
    void folder(const std::string& dir, const std::string& device_prefix) {
        // Asked on entering a folder, not between its files.
        if (visit.keep_going && !visit.keep_going()) return;
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) {
            problem(dir, "cannot read this folder: " + error_text(errno));
            return;
        }
        struct Entry {
            std::string name;
            mode_t mode;
            std::int64_t size;
            std::int64_t mtime_ms;
        };
        std::vector<Entry> entries;
        // readdir() returns null both at the end and on failure; only errno tells them apart, so
        // it must be zero before each call.
        errno = 0;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since the folder was read: nothing to back up.
                if (errno != ENOENT) problem(dir + "/" + e->d_name, error_text(errno));
            } else {
                entries.push_back({std::string(n), st.st_mode, st.st_size,
                                   mtime_ms_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
            }
            errno = 0;
        }
        // Saved before closedir() can change it. The entries read before a failure are still
        // walked.
        const int read_err = errno;
        ::closedir(d);
        if (read_err != 0) problem(dir, "cannot read this folder: " + error_text(read_err));
        // readdir() gives no fixed order; sorting by bytes makes the walk repeatable.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (auto& e : entries) entry(dir + "/" + e.name, device_prefix + "/" + e.name, e);
    }

    // A template because Entry is local to folder() and has no name out here.
    template <typename Entry>
    void entry(std::string local, std::string device_path, const Entry& e) {
        if (S_ISDIR(e.mode)) {
            folder(local, device_path);
            return;
        }
        if (!S_ISREG(e.mode)) {
            ++out.skipped;
            return;
        }
        // The whole path is tested, so a folder with a bad name yields one problem for each
        // regular file below it.
        if (!valid_utf8(device_path)) {
            problem(local, "its name is not valid UTF-8, so the server could not store it under that name");
            return;
        }
        // Measured on the device path, in bytes: 8192 pass, 8193 do not.
        if (device_path.size() > PATH_LIMIT) {
            problem(local, "its path is longer than the 8192 bytes that the server accepts");
            return;
        }
        out.bytes += e.size;
        ++out.count;
        visit.file({std::move(local), std::move(device_path), e.size, e.mtime_ms});
    }
};

}  // namespace

// The nanoseconds count forward from the second even before 1970, so the sum rounds down: -1 s and
// 500,000,000 ns give -1000 + 500 = -500.
std::int64_t mtime_ms_of(std::int64_t seconds, long nanoseconds) { return seconds * 1000 + nanoseconds / 1'000'000; }

std::string top_name(const fs::path& folder) {
    std::string name = folder.lexically_normal().filename().string();
    if (name.empty() || name == "." || name == "..") {
        // "photos/", "." or "..": the name of the folder that is meant.
        std::error_code ec;
        name = fs::canonical(folder, ec).filename().string();
        if (ec) throw FolderError(folder.string() + ": " + ec.message());
    }
    // The canonical form of "/" has no file name, so the root folder ends here.
    if (name.empty() || name == "/") {
        throw FolderError(folder.string() + ": the top folder has no name to send it under; name a folder below it");
    }
    if (name.front() == '.') {
        throw FolderError(folder.string() + ": the server refuses folders whose name begins with a dot at the top; " +
                          "send the folder that holds it, or the folders inside it");
    }
    if (!valid_utf8(name)) throw FolderError(folder.string() + ": the folder's name is not valid UTF-8");
    return name;
}

std::vector<std::string> check_folders(const std::vector<fs::path>& folders) {
    std::set<std::string> names;
    std::vector<std::string> tops;
    for (const auto& f : folders) {
        const std::string name = top_name(f);
        // The argument itself may be a link to a folder; only inside the
        // trees are links left alone.
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) throw FolderError(f.string() + ": " + error_text(errno));
        if (!S_ISDIR(st.st_mode)) throw FolderError(f.string() + ": not a folder");
        // Names must be unique because they begin the device paths: a/photos/x.jpg and
        // b/photos/x.jpg would both become photos/x.jpg.
        if (!names.insert(name).second) {
            throw FolderError(f.string() + ": another folder named " + name +
                              " is already being sent; their files would mix");
        }
        tops.push_back(name);
    }
    return tops;
}

WalkResult walk_folders(const std::vector<fs::path>& folders, const WalkVisitor& visitor) {
    const std::vector<std::string> tops = check_folders(folders);
    Walker w{visitor, {}};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // Without a trailing slash, so that "a/" and "a" give the same paths.
        std::string dir = folders[i].string();
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        w.folder(dir, tops[i]);
    }
    // A member is not moved implicitly on return; without std::move the problem list would be
    // copied.
    return std::move(w.out);
}

WalkResult walk_folders(const std::vector<fs::path>& folders) {
    std::vector<LocalFile> files;
    // With no problem callback, the problems are still collected in r.problems.
    WalkResult r = walk_folders(folders, WalkVisitor{[&](LocalFile&& f) { files.push_back(std::move(f)); }, {}, {}});
    r.files = std::move(files);
    return r;
}

}  // namespace drisk::client
