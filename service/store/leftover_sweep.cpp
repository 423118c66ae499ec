/*
 * Finds temporary files through the records that name them. each_record opens the records folder
 * under the root and hands each entry with a well-formed name to a callback; read_record turns its
 * content into folder names, and temporary_file_name turns its name into the file's. The sweep
 * deletes the file and then the record, while the in-flight listing only reads and builds paths.
 * record_text writes the format that read_record takes apart, so the two must change together.
 */
#include "service/store/leftover_sweep.h"

#include "service/protocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace drisk {
namespace {

// Deeper than any path a phone may send (8192 bytes).
constexpr std::size_t MAX_RECORD = 16384;

bool is_record_name(std::string_view name) {
    if (name.size() != 12) return false;
    for (const char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The folders a record names, or nothing when it is not one of ours.
std::optional<std::vector<std::string>> read_record(int records, const char* name) {
    const int fd = ::openat(records, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // One byte more than the limit, so that a longer record shows as too long instead of being cut
    // to fit.
    std::string text(MAX_RECORD + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The closing NUL lets the loop below find an end for every part: "Phone\0Photos\0" gives
    // "Phone" and "Photos", while "Phone" without its NUL is refused.
    if (got == 0 || got > MAX_RECORD || text[got - 1] != '\0') return std::nullopt;
    std::vector<std::string> folders;
    std::size_t start = 0;
    while (start < got) {
        const std::size_t end = text.find('\0', start);
        const std::string_view part(text.data() + start, end - start);
        // Each part must be a single step down, so a record can't climb out of the root through
        // ".." or a slash.
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos) return std::nullopt;
        folders.emplace_back(part);
        start = end + 1;
    }
    return folders;
}

template <typename F>
void each_record(int root, F&& f) {
    const int fd = ::openat(root, std::string(TEMPORARIES_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // From here on the stream owns the descriptor and closedir closes it; only when fdopendir
    // fails is it still ours to close.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        if (is_record_name(e->d_name)) f(::dirfd(d), e->d_name);
    }
    ::closedir(d);
}

}  // namespace

std::string temporary_file_name(std::string_view id) {
    std::string out(TEMP_PREFIX);
    out += id;
    out += TEMP_SUFFIX;
    return out;
}

std::string record_text(std::span<const std::string> folders) {
    std::string out;
    for (const auto& f : folders) {
        out += f;
        out += '\0';
    }
    return out;
}

std::size_t sweep_leftovers(const RootFolder& root) {
    std::size_t removed = 0;
    each_record(root.fd.get(), [&](int records, const char* id) {
        if (const auto folders = read_record(records, id)) {
            const FolderWalk walk = walk_folders(root, *folders, WalkMode::look);
            const std::string name = temporary_file_name(id);
            struct stat st {};
            // A link or a folder under that name stays, and a file counts only once unlinkat has
            // succeeded.
            if (walk.folder && ::fstatat(walk.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && ::unlinkat(walk.folder.get(), name.c_str(), 0) == 0) {
                ++removed;
            }
        }
        ::unlinkat(records, id, 0);
    });
    return removed;
}

std::set<std::string> temporary_files_in_flight(int root) {
    std::set<std::string> out;
    each_record(root, [&](int records, const char* id) {
        if (const auto folders = read_record(records, id)) {
            std::string path;
            for (const auto& f : *folders) path += f + "/";
            out.insert(path + temporary_file_name(id));
        }
    });
    return out;
}

}  // namespace drisk
