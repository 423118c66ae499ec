#pragma once
#include <string>
#include <vector>

namespace drisk {

// This computer's IPv4 addresses as dotted text, in interface-index order,
// without "lo" and 127.x. Never fails and sends nothing on the network.
std::vector<std::string> local_ipv4_addresses();

}  // namespace drisk
