#pragma once
#include <cstdint>
#include <string>

namespace drisk {

// "512 B", "1.5 KB", "1024.0 KB" (one byte under 1 MiB), up to TB.
std::string byte_count_text(std::int64_t bytes);

}  // namespace drisk
