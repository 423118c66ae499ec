#pragma once
#include "command_line.h"
#include "log_sink.h"
#include "settings.h"

namespace drisk {

// A log sink printing "HH:MM:SS text" lines on standard output, whole lines
// under one lock. The sink keeps its lock alive for as long as any copy of it
// exists, so connection threads may outlive the console loop.
LogSink console_log_sink();

// Runs the console front end until SIGINT or SIGTERM; returns the exit status.
// `given` tells which settings this run's command line changed, so that a
// value the server cannot use is said to have been saved from there.
int run_console(const Settings& cfg, const Options& given);

}  // namespace drisk
