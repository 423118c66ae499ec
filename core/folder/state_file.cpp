/*
 * Replaces a small file as a whole: the text goes into a ".tmp" file beside it, which is then
 * renamed over the old one. A reader finds either the old text or the new, and a failure before
 * the rename leaves the old file untouched.
 */
#include "core/folder/state_file.h"

#include "service/errors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace drisk {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, const fs::path& where) {
    throw std::runtime_error(fmt::format("{}: {}", os_error_text(err), where.string()));
}

}  // namespace

void replace_state_file(const fs::path& path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail(ec.value(), path.parent_path());
    const fs::path tmp = path.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno, tmp);
    // A short write counts as failure. The fsync must precede the rename, or a crash could leave
    // the new name without its text.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) fail(err, tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno, path);
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);  // the rename itself; a folder that cannot be synced changes nothing more
        ::close(dir);
    }
}

}  // namespace drisk
