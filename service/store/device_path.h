#pragma once
// A phone's file path once it has passed the path rules: the one shape an
// upload's or a check's path has from parsing to placement.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drisk {

class DevicePath {
public:
    // The components, or no value when the path rules refuse the text.
    static std::optional<DevicePath> parse(std::string_view text);

    // The folders below the device folder, outermost first; never empty.
    std::span<const std::string> folders() const { return {parts_.data(), parts_.size() - 1}; }
    const std::string& file_name() const { return parts_.back(); }
    const std::vector<std::string>& parts() const { return parts_; }

private:
    explicit DevicePath(std::vector<std::string> parts) : parts_(std::move(parts)) {}
    std::vector<std::string> parts_;  // at least two
};

}  // namespace drisk
