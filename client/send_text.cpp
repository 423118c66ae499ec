#include "send_text.h"

#include "byte_text.h"

#include <fmt/format.h>

#include <cmath>

namespace drisk::client {

std::string byte_text(std::int64_t bytes) { return byte_count_text(bytes); }

std::string duration_text(double seconds) {
    if (!(seconds >= 0) || seconds > 1e7) return "--:--";
    const auto s = static_cast<long long>(std::llround(seconds));
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace drisk::client
