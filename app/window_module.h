#pragma once
// The contract between the program and its run-time loaded window module.
// The program never links the window toolkit; it opens the module with
// dlopen when it chooses the window, so the console mode works without it.
#include "settings.h"

#include <string>

namespace drisk {

inline constexpr const char* WINDOW_MODULE_FILE = "drisk-window.so";
inline constexpr const char* WINDOW_ENTRY_SYMBOL = "drisk_window_run";

// Runs the window until it is closed and returns the exit status: 0 after a
// normal close, 1 when no display answers (the toolkit's text is then on
// standard error).
using WindowEntry = int (*)(Settings* cfg, int argc, char** argv);

// Opens the module beside the program (build tree) or in its private library
// folder (installed tree). Returns null and sets `error` when the module or
// the toolkit's libraries cannot be opened.
WindowEntry load_window_module(std::string& error);

}  // namespace drisk
