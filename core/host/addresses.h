#pragma once
#include <string>
#include <vector>

namespace drisk {

// This computer's IPv4 addresses as dotted text, in interface-index order,
// without "lo" and 127.x, and only those a phone may connect from (see
// addresses_phones_can_use). Never fails and sends nothing on the network.
std::vector<std::string> local_ipv4_addresses();

// The addresses the server accepts connections from as local: a shared
// (100.64.0.0/10) or public one is left out, in the given order otherwise.
std::vector<std::string> addresses_phones_can_use(std::vector<std::string> addresses);

}  // namespace drisk
