/*
 * Builds the short English texts for counts, sizes and durations; only exactly 1 takes the
 * singular, so 0 gives "0 files".
 */
#include "service/count_text.h"

#include "service/byte_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace drisk {

std::string count_text(std::int64_t n, std::string_view singular, std::string_view plural) {
    return fmt::format("{} {}", n, n == 1 ? singular : plural);
}

std::string file_count_text(std::int64_t files, std::int64_t bytes) {
    return fmt::format("{}, {}", count_text(files, "file", "files"), byte_count_text(bytes));
}

// Negative durations show as "0 s". From an hour up the seconds are dropped: 7805 s leaves 605
// after 2 h, hence "2 h 10 min".
std::string duration_text(std::chrono::seconds d) {
    const std::int64_t total = std::max<std::int64_t>(d.count(), 0);
    if (total < 60) return fmt::format("{} s", total);
    if (total < 3600) return fmt::format("{} min {} s", total / 60, total % 60);
    return fmt::format("{} h {} min", total / 3600, total % 3600 / 60);
}

}  // namespace drisk
