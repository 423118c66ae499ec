// drisk-server: receives one-way folder backups from phones on the local network.
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/phone_limit_command.h"
#include "cli/prune_command.h"
#include "cli/restore_command.h"
#include "cli/running_server_changes.h"
#include "cli/status_command.h"
#include "cli/verify_command.h"
#include "cli/window_process.h"
#include "control/live_status.h"
#include "control/window_module.h"
#include "core/folder/backup_folder_guard.h"
#include "core/settings/settings.h"
#include "core/status/backup_status.h"
#include "service/store/backup_store.h"
#include "service/user_paths.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

namespace {
namespace fs = std::filesystem;

bool has_display() {
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(var);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

// The one-off commands: the backup folder of the settings (or of --dir, or
// of the running service), read while a server may be running, nothing
// started: no settings file made, a damaged one left as it is, no state.
// Each command is a file of its own; this only finds the folder and
// dispatches.
int run_one_off(const drisk::Options& opts) {
    using namespace drisk;
    const bool dir_given = opts.dir && !opts.dir->empty();
    // A running service says which folder it fills, and what it is doing.
    std::string problem;
    const std::optional<LiveStatus> live = read_live_status(problem);
    if (!problem.empty()) std::cerr << problem << std::endl;
    // A prune by age names its folder by --dir or the settings alone.
    const bool live_names_folder = live && !opts.prune_days;
    const ConfigReading read = read_config();
    if (!read.problem.empty()) {
        std::cerr << "Could not read " << config_path().string() << " (" << read.problem << "); it is left as it is.";
        if (!dir_given && !live_names_folder && !opts.status) {
            std::cerr << " Name the backup folder with --dir to "
                      << (opts.prune_days || opts.prune_by_settings ? "prune"
                          : opts.phone_limit                        ? "set a phone's limit in"
                                                                    : "read")
                      << " it." << std::endl;
            return 1;
        }
        std::cerr << (dir_given || live_names_folder ? "" : " Showing the default backup folder.") << std::endl;
    }
    const fs::path dir = expand_and_absolute(dir_given           ? *opts.dir
                                             : live_names_folder ? live->state.backup_dir
                                                                 : backup_dir_setting(read.cfg));
    // The running service does it when it fills this folder.
    const bool through_service = serves_folder(live, dir);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (opts.versions || opts.restore) {
        if (const FolderPresence presence = backup_folder_presence(dir); presence != FolderPresence::in_use) {
            std::cerr << (presence == FolderPresence::none_yet
                              ? "The backup folder " + dir.string() + " does not exist yet: nothing is backed up."
                              : presence_text(dir, presence, false))
                      << std::endl;
            return 1;
        }
        return opts.versions ? run_versions(opts, dir, through_service) : run_restore(opts, dir, through_service);
    }
    if (opts.status) return run_status(dir, read.cfg, live, opts.json, now);
    if (opts.phone_limit) return run_phone_limit(*opts.phone_limit, dir);
    if (opts.verify) return run_verify(dir, *opts.verify, opts.json, through_service);
    return run_prune(opts, read.cfg, dir, through_service, now);
}

int run(int argc, char** argv) {
    using namespace drisk;
    const ParseResult parsed = parse_command_line(argc, argv);
    if (!parsed.options) return parsed.exit_status;
    const Options& opts = *parsed.options;

    if (opts.one_off()) return run_one_off(opts);
    // A server of this user runs: what the command line changes goes to it
    // (it applies and saves it, or says why not), never into the settings
    // file behind its back. (--headless refuses below, changing nothing.)
    bool applied_by_server = false;
    if (!opts.headless && changes_server_settings(opts)) {
        switch (change_running_server(opts, std::cout, std::cerr)) {
            case RunningServer::none:
                break;
            case RunningServer::refused:
                return 1;
            case RunningServer::applied:
                // Done, unless a window is to show it.
                if (!has_display()) return 0;
                applied_by_server = true;
                break;
        }
    }
    // A second console service would only find the port taken: say which
    // one runs before any setting is touched.
    std::optional<ControlSocket> control;
    if (opts.headless && !claim_console_control(control)) return 1;

    Settings cfg = load_config();
    if (!applied_by_server) apply_overrides(cfg, opts);
    save_config(cfg);
    // Naming the folder on the command line is the user's word that it is
    // the right one, marker or not.
    if (!applied_by_server && opts.dir && !opts.dir->empty()) {
        confirm_backup_folder(cfg["backup_dir"].get<std::string>());
    }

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
    return run_console(cfg, opts, std::move(control));
}

// Every connection holds a few descriptors (its socket, a folder, a file):
// the usual soft limit of 1,024 is the system's caution for old programs,
// not this server's need, so take what the hard limit allows.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
    rlim_t want = lim.rlim_max;
    // An unlimited hard limit still ends at the kernel's own ceiling.
    if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
        unsigned long long ceiling = 0;
        if (std::fscanf(f, "%llu", &ceiling) == 1 && ceiling > 0 && want > ceiling) want = static_cast<rlim_t>(ceiling);
        std::fclose(f);
    }
    if (want <= lim.rlim_cur) return;
    const rlim_t was = lim.rlim_cur;
    lim.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        std::cerr << "Could not raise the limit of open files from " << was << " to " << want << ": "
                  << std::strerror(errno) << "; many phones at once may be refused." << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A closed terminal or log pipe must end a write with an error, not the
    // process (sockets already send with MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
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
