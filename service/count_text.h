#pragma once
// Counts and durations as people read them in the log, the window and the
// terminal.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace drisk {

// "1 file", "2 files": a count and its noun, singular for one.
std::string count_text(std::int64_t n, std::string_view singular, std::string_view plural);

// "3 files, 1.2 MB": a number of files and their size.
std::string file_count_text(std::int64_t files, std::int64_t bytes);

// "45 s", "3 min 5 s", "2 h 10 min".
std::string duration_text(std::chrono::seconds d);

}  // namespace drisk
