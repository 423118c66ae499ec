#pragma once
// Temporary upload files that a crash or a kill left behind.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace drisk {

// Exactly the server's own name for a temporary file: ".drisk-", 12
// lower-case hexadecimal digits, ".part".
bool is_temporary_name(std::string_view name);

// Removes every regular file with a temporary name below the folder `root`
// (a descriptor), except those `in_use` names. Never follows a link; folders
// deeper than a few hundred levels are left alone. Returns how many went.
std::size_t sweep_leftovers(int root, const std::function<bool(const std::string&)>& in_use);

}  // namespace drisk
