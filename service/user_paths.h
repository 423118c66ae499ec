#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace drisk {

// The user's home folder: $HOME, else the password database, else "/".
std::filesystem::path home_dir();

// "~" and "~user" expanded, made absolute against the working folder and
// folded lexically ("a/../b" is "b"), without a trailing separator.
std::filesystem::path expand_and_absolute(std::string_view path);

}  // namespace drisk
