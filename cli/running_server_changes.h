#pragma once
// --dir, --port and --new-code given while a server of this user runs (the
// console, the user service or a window): that server is asked through the
// control socket to apply them, and applies and saves them itself or says
// why not. This start never writes them into the settings file, where the
// running server would not see them and would put its own values back.
#include "cli/command_line.h"

#include <iosfwd>

namespace drisk {

// Whether the command line changes a setting that a running server uses.
bool changes_server_settings(const Options& opts);

enum class RunningServer {
    none,      // no server of this user answers: this start applies and saves them itself
    applied,   // the running server took them (its answer printed on `out`)
    refused,   // it kept its settings, or could not be asked (the reason printed on `err`)
};

// Asks the running server, if any, to apply this command line's changes.
RunningServer change_running_server(const Options& opts, std::ostream& out, std::ostream& err);

}  // namespace drisk
