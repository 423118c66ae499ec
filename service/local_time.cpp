#include "service/local_time.h"

#include <fmt/format.h>

#include <ctime>

namespace drisk {

std::string local_time(std::int64_t seconds, const char* format) {
    std::tm local{};
    char text[64];
    const auto t = static_cast<std::time_t>(seconds);
    // The format is the caller's; the declaration has it checked there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (static_cast<std::int64_t>(t) != seconds || ::localtime_r(&t, &local) == nullptr ||
        std::strftime(text, sizeof text, format, &local) == 0) {
        return fmt::format("@{}", seconds);
    }
#pragma GCC diagnostic pop
    return text;
}

}  // namespace drisk
