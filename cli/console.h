#pragma once
#include "cli/command_line.h"
#include "control/control_server.h"
#include "service/log_sink.h"
#include "core/settings/settings.h"

#include <optional>

namespace drisk {

// A log sink printing "HH:MM:SS text" lines on standard output, whole lines
// under one lock. The sink keeps its lock alive for as long as any copy of it
// exists, so connection threads may outlive the console loop.
LogSink console_log_sink();

// Claims the control socket for a console service, before the settings are
// touched. False (the refusal printed) when a service of this user already
// runs. A socket that cannot be made is said on standard error, `out` stays
// empty, and the console runs without it.
bool claim_console_control(std::optional<ControlSocket>& out);

// Runs the console front end until SIGINT or SIGTERM (or "stop" on the
// control socket); returns the exit status. `given` tells which settings
// this run's command line changed, so that a value the server cannot use is
// said to have been saved from there. `control`: the socket claimed with
// --headless; without --headless it is claimed here.
int run_console(const Settings& cfg, const Options& given, std::optional<ControlSocket> control = std::nullopt);

}  // namespace drisk
