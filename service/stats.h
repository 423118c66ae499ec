#pragma once
#include <cstdint>

namespace drisk {

// One connection's tally, reported in its summary or early-end line.
struct Stats {
    std::int64_t new_files = 0;  // "new" is a keyword
    std::int64_t changed = 0;
    std::int64_t same = 0;
    std::int64_t checked = 0;
    std::int64_t errors = 0;
    std::int64_t bytes = 0;
};

}  // namespace drisk
