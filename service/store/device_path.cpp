/*
 * Splits path text with safe_parts, the sole gate to a DevicePath.
 */
#include "service/store/device_path.h"

#include "service/store/path_rules.h"

namespace drisk {

std::optional<DevicePath> DevicePath::parse(std::string_view text) {
    auto parts = safe_parts(text);
    if (!parts) return std::nullopt;
    // folders() and file_name() both need at least one part here.
    return DevicePath(std::move(*parts));
}

}  // namespace drisk
