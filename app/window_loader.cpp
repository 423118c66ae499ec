/*
 * Finds the window module on disk, opens it and returns its entry function, or null with the
 * reason in `error`. A path in the environment replaces the built-in places. The first candidate
 * that exists settles the outcome: if it cannot be opened, no later one is tried.
 */
#include "window_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace drisk {
namespace fs = std::filesystem;

WindowEntry load_window_module(std::string& error) {
    std::vector<fs::path> candidates;
    // Lets tests and packagers point at a module elsewhere.
    if (const char* p = std::getenv("DRISK_WINDOW_MODULE"); p != nullptr && *p != '\0') {
        candidates.emplace_back(p);
    } else {
        std::error_code ec;
        const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
        if (!ec) {
            candidates.push_back(exe_dir / WINDOW_MODULE_FILE);
            // For /usr/bin/drisk-server this is the folder /usr/lib/drisk-server.
            candidates.push_back(exe_dir.parent_path() / "lib" / "drisk-server" / WINDOW_MODULE_FILE);
        }
    }
    // Stands if no candidate exists. It is also left in place on success, so callers must go by
    // the returned pointer.
    error = "the window module was not found";
    for (const auto& path : candidates) {
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        // The module stays loaded until the process ends.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* text = ::dlerror();
            error = text != nullptr ? text : "dlopen failed";
            return nullptr;
        }
        void* entry = ::dlsym(handle, WINDOW_ENTRY_SYMBOL);
        if (entry == nullptr) {
            error = "the window module has no entry point";
            return nullptr;
        }
        return reinterpret_cast<WindowEntry>(entry);
    }
    return nullptr;
}

}  // namespace drisk
