// drisk-server: receives one-way folder backups from phones on the local network.
#include "backup_folder_guard.h"
#include "command_line.h"
#include "console.h"
#include "settings.h"
#include "store/backup_store.h"
#include "window_module.h"
#include "window_process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

bool has_display() {
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(var);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

int run(int argc, char** argv) {
    using namespace drisk;
    const ParseResult parsed = parse_command_line(argc, argv);
    if (!parsed.options) return parsed.exit_status;
    const Options& opts = *parsed.options;

    Settings cfg = load_config();
    apply_overrides(cfg, opts);
    save_config(cfg);
    // Naming the folder on the command line is the user's word that it is
    // the right one, marker or not.
    if (opts.dir && !opts.dir->empty()) confirm_backup_folder(cfg["backup_dir"].get<std::string>());

    if (!opts.headless) {
        const WindowModule window = load_window_module();
        switch (window.problem) {
            case WindowModule::Problem::none:
                if (has_display()) return run_window_process(window.entry, cfg, argc, argv);
                std::cout << "No display found; starting in --headless mode.\n" << std::endl;
                break;
            case WindowModule::Problem::not_found:
            case WindowModule::Problem::toolkit_missing:
                std::cout << "Qt 6 (the window toolkit) is not installed (" << window.reason
                          << "); install it with 'sudo apt install libqt6widgets6 qt6-qpa-plugins' on Debian/Ubuntu "
                             "or 'sudo dnf install qt6-qtbase-gui' on Fedora.\n"
                          << "Starting in --headless mode instead.\n"
                          << std::endl;
                break;
            case WindowModule::Problem::unusable:
                std::cout << "The window module " << window.path.string() << " cannot be loaded: " << window.reason
                          << "\n"
                          << "Starting in --headless mode instead.\n"
                          << std::endl;
                break;
        }
    }
    return run_console(cfg, opts);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed terminal or log pipe must end a write with an error, not the
    // process (sockets already send with MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        status = 1;
    }
    // Uploads still in flight will never be placed: their temporary files go
    // now rather than at the next start.
    drisk::BackupStore::discard_all_temporary_files();
    // Connection threads may still sit in a long receive. Ending without
    // running static destructors or library clean-up (OpenSSL, ICU) means none
    // of them can wake into a half-torn-down process.
    std::fflush(nullptr);
    std::_Exit(status);
}
