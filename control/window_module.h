#pragma once
// The contract between the program and its run-time loaded window module.
// The program never links the window toolkit; it opens the module with
// dlopen when it chooses the window, so the console mode works without it.
#include "core/settings/settings.h"

#include <filesystem>
#include <string>

namespace drisk {

inline constexpr const char* WINDOW_MODULE_FILE = "drisk-window.so";
inline constexpr const char* WINDOW_ENTRY_SYMBOL = "drisk_window_run";

// Runs the window until it is closed and returns the exit status: 0 after a
// normal close. When no display answers, the module prints the toolkit's
// text on standard error and ends the process with status 1.
using WindowEntry = int (*)(Settings* cfg, int argc, char** argv);

struct WindowModule {
    enum class Problem {
        none,             // `entry` is set
        not_found,        // no module beside the program or in its library folder
        toolkit_missing,  // the module is there, a Qt library it needs is not
        unusable,         // the module is there but cannot be loaded or has no entry point
    };
    Problem problem = Problem::not_found;
    WindowEntry entry = nullptr;
    std::filesystem::path path;  // the module found, if any
    std::string reason;          // the loader's text, when it could not be used
};

// Opens the module beside the program (build tree) or in its private library
// folder (installed tree); DRISK_WINDOW_MODULE names another one. The module
// stays loaded until the process ends.
WindowModule load_window_module();

}  // namespace drisk
