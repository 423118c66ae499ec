#include "control/window_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace drisk {
namespace fs = std::filesystem;
namespace {

// dlerror() names the library that failed first: "libQt6Widgets.so.6: cannot
// open shared object file: ...". A Qt library that is not there is the usual
// case of a package installed without its recommended packages.
bool names_missing_qt_library(const std::string& reason) {
    return reason.rfind("libQt", 0) == 0 && reason.find("cannot open shared object file") != std::string::npos;
}

}  // namespace

WindowModule load_window_module() {
    std::vector<fs::path> candidates;
    // Lets tests and packagers point at a module elsewhere.
    if (const char* p = std::getenv("DRISK_WINDOW_MODULE"); p != nullptr && *p != '\0') {
        candidates.emplace_back(p);
    } else {
        std::error_code ec;
        const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
        if (!ec) {
            candidates.push_back(exe_dir / WINDOW_MODULE_FILE);
            candidates.push_back(exe_dir.parent_path() / "lib" / "drisk-server" / WINDOW_MODULE_FILE);
        }
    }
    WindowModule module;
    module.reason = "the window module was not found";
    for (const auto& path : candidates) {
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        module.path = path;
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* text = ::dlerror();
            module.reason = text != nullptr ? text : "dlopen failed";
            // The caller names the module already.
            const std::string own = path.string() + ": ";
            if (module.reason.rfind(own, 0) == 0) module.reason.erase(0, own.size());
            module.problem = names_missing_qt_library(module.reason) ? WindowModule::Problem::toolkit_missing
                                                                      : WindowModule::Problem::unusable;
            return module;
        }
        void* entry = ::dlsym(handle, WINDOW_ENTRY_SYMBOL);
        if (entry == nullptr) {
            module.reason = std::string("it has no entry point ") + WINDOW_ENTRY_SYMBOL;
            module.problem = WindowModule::Problem::unusable;
            return module;
        }
        module.entry = reinterpret_cast<WindowEntry>(entry);
        module.problem = WindowModule::Problem::none;
        module.reason.clear();
        return module;
    }
    return module;
}

}  // namespace drisk
