#pragma once
// --discover: asks the local network for servers and picks one.
#include "client/backup_run.h"

#include <cstdio>
#include <string>

namespace drisk::client {

// Sends the discovery request to `to` (ADDRESS[:PORT], a broadcast address
// by default), lists the servers that answer on `out`, and returns the only
// one, or the one the person picks on the terminal. Throws ServerUnreachable
// when none answers, and UsageError when several do and none is chosen (or
// there is no terminal to ask on).
ServerAddress discover_server(const std::string& to, std::FILE* out, bool quiet);

}  // namespace drisk::client
