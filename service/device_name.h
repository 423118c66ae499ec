#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace drisk {

// Turns the name a phone sends into its device folder's name: separators and
// control characters become "_", white space and leading dots go, at most 64
// code points stay. No value when nothing usable is left. The result never
// begins with a dot, so it cannot be ".", ".." or the versions folder.
std::optional<std::string> clean_device_name(std::string_view utf8_name);

}  // namespace drisk
