#pragma once
// The free-space rule: a file may take the disk only down to the reserve.
#include <sys/statvfs.h>

#include <cstdint>
#include <optional>
#include <string>

namespace drisk {

// Space available to an unprivileged user.
std::uint64_t free_bytes(const struct statvfs& vfs);

// The refusal "not enough disk space (… free)" when `needed` bytes more would
// leave less than the reserve; no value when they fit.
std::optional<std::string> space_shortfall(const struct statvfs& vfs, std::uint64_t needed);

}  // namespace drisk
