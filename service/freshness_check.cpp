// The freshness check: one answer byte per (path, size, mtime) entry.
// One status query per entry, no file content read, one write for the reply.
#include "backup_server.h"
#include "device_paths.h"
#include "errors.h"
#include "protocol.h"
#include "wire.h"

#include <sys/stat.h>

#include <cerrno>

namespace drisk {
namespace {

// |a - b| without overflow for any two values.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
    return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                 : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

std::uint8_t need_of(const std::filesystem::path& dev_dir, const std::string& path, std::int64_t size,
                     std::int64_t mtime_ms) {
    if (!safe_parts(path)) return NEED_INVALID;
    const std::string target = dev_dir.string() + "/" + path;
    struct stat st {};
    // Links on the way are followed; a link at the target itself is not a file.
    if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? NEED_YES : NEED_INVALID;
    if (!S_ISREG(st.st_mode)) return NEED_INVALID;
    // Whole milliseconds, rounded down (tv_nsec is never negative).
    const std::int64_t stored_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    const bool same_time = mtime_ms <= 0 || distance(stored_ms, mtime_ms) <= static_cast<std::uint64_t>(TIME_TOLERANCE_MS);
    return (st.st_size == size && same_time) ? NEED_NO : NEED_YES;
}

}  // namespace

void BackupServer::_check(Wire& w, const std::filesystem::path& dev_dir, Stats& stats) {
    const std::uint32_t count = w.u32();
    if (count > MAX_BATCH) throw ProtocolError("batch too large");
    std::string reply = pack_u32(count);
    reply.reserve(4 + count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string path = w.string();
        const std::int64_t size = w.i64();
        const std::int64_t mtime_ms = w.i64();
        ++stats.checked;
        reply.push_back(static_cast<char>(need_of(dev_dir, path, size, mtime_ms)));
    }
    w.send(reply);
}

}  // namespace drisk
