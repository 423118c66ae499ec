// Fuzzes the settings loader with whatever a settings file may hold: it must
// never crash, hang or lose the file's bytes, and always hand back a record
// with the seven known keys.
#include "core/settings/settings.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {
namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz-settings: %s\n", what);
    std::abort();
}

struct Home {
    fs::path dir;
    std::ostringstream quiet;  // the loader's notices, not wanted on screen
    Home() {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / "drisk-fuzz-settings-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) fail("no temporary folder");
        dir = tmpl;
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        std::cerr.rdbuf(quiet.rdbuf());
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Home& home() {
    static Home h;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Home& h = home();
    const fs::path folder = drisk::config_dir();
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::ofstream(drisk::config_path(), std::ios::binary) << bytes;

    const drisk::Settings cfg = drisk::load_config();
    for (const char* key : {"backup_dir", "port", "code", "name", "theme", "theme_chosen", "autostart"}) {
        if (!cfg.contains(key)) fail("a known key is missing");
    }
    // The file as it was is still there: in place, or kept aside.
    bool kept = false;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        kept = kept || text == bytes;
    }
    if (!kept) fail("the settings file's bytes were lost");
    h.quiet.str("");
    return 0;
}
