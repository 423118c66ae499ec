#include "service/byte_text.h"

#include <fmt/format.h>

#include <array>

namespace drisk {

std::string byte_count_text(std::int64_t bytes) {
    static constexpr std::array<const char*, 5> units = {"B", "KB", "MB", "GB", "TB"};
    auto value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit < units.size() - 1) {
        value /= 1024;  // exact in binary floating point
        ++unit;
    }
    if (unit == 0) return fmt::format("{} {}", bytes, units[0]);
    // fmt rounds the exact binary value, ties to even: 1280 bytes show as 1.2 KB.
    return fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace drisk
