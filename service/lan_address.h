#pragma once
#include <string_view>

namespace drisk {

// True when the address text (IPv4 or IPv6, with an optional "%zone") is
// private, loopback or link-local. IPv4-mapped IPv6 is judged as its IPv4
// address; IPv6 follows the special-purpose registry's "not globally
// reachable" blocks. Text that does not parse is not local.
bool is_lan_address(std::string_view addr);

}  // namespace drisk
