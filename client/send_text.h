#pragma once
// Short texts for people: sizes and rates.
#include <cstdint>
#include <string>

namespace drisk::client {

// 512 -> "512 B", 1536 -> "1.5 KB", 1048576 -> "1.0 MB": the server's own
// byte-count text, so both sides of a backup say sizes alike.
std::string byte_text(std::int64_t bytes);

}  // namespace drisk::client
