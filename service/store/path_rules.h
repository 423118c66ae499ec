#pragma once
// The two rules that keep what a phone names inside its place.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drisk {

// Splits a device path ("Photos/2024/a.jpg") into its components, or refuses
// it: a NUL, fewer than two components, a hidden first component, or any
// component that is empty, ".", ".." or longer than 255 UTF-8 bytes.
std::optional<std::vector<std::string>> safe_parts(std::string_view path);

// Resolves like a non-strict realpath: links in the existing part are
// followed, "." and ".." folded, a missing tail appended. A link loop or an
// unreadable component stops resolving there; it never fails.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// True when `path`, resolved, is `root` (resolved) or lies below it.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The same test on paths already resolved with resolve_path.
bool resolved_inside(const std::string& resolved, const std::string& resolved_root);

}  // namespace drisk
