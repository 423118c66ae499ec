/*
 * Works out the bytes an unprivileged writer can still use and words the refusal when a write
 * would cut into the reserve.
 */
#include "service/store/disk_space.h"

#include "service/byte_text.h"
#include "service/protocol.h"

#include <fmt/format.h>

#include <cstdint>

namespace drisk {

std::uint64_t free_bytes(const struct statvfs& vfs) { return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize; }

std::optional<std::string> space_shortfall(const struct statvfs& vfs, std::uint64_t needed) {
    const std::uint64_t free = free_bytes(vfs);
    const auto reserve = static_cast<std::uint64_t>(SPACE_RESERVE);
    // Checking free against the reserve first keeps the unsigned subtraction from wrapping to a
    // huge value on a nearly full disk.
    if (free >= reserve && free - reserve >= needed) return std::nullopt;
    const auto shown = free > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(free);
    return fmt::format("not enough disk space ({} free)", byte_count_text(shown));
}

}  // namespace drisk
