#pragma once
// Small files of the program's own state (remembered folders, phone
// records): written beside, synced and renamed over, so a crash or a power
// cut leaves the old file or the new one, never half of one.
#include <filesystem>
#include <string_view>

namespace drisk {

// Creates the file's folder if needed; owner-only. Throws std::runtime_error
// with the system's text and the path.
void replace_state_file(const std::filesystem::path& path, std::string_view text);

}  // namespace drisk
