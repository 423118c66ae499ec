#pragma once
// The window runs in a child process that the program waits for. Qt ends the
// whole process when the display does not answer (the module prints Qt's
// text and exits with status 1); from the parent the program can still say,
// after Qt's text, how to run without a window.
#include "core/settings/settings.h"
#include "control/window_module.h"

namespace drisk {

// The line printed on standard error after a window that could not open,
// naming the display variables that were tried.
std::string no_window_hint();

// Runs `entry` in a child process and returns its exit status. Stop signals
// (SIGINT, SIGTERM, SIGHUP) sent to the program reach the window; a window
// ended by one of them ends the program by the same signal. Must be called
// before the program starts any thread.
int run_window_process(WindowEntry entry, Settings& cfg, int argc, char** argv);

}  // namespace drisk
