/*
 * Runs the server in a terminal: builds it from the settings, prints the access code and
 * addresses, and waits for a stop signal. The session observer is set and the folder checked
 * before the server starts, and the folder is marked only after the start has succeeded. Bad
 * settings or a failed start return 1, a signalled stop 0.
 */
#include "console.h"

#include "addresses.h"
#include "backup_folder_guard.h"
#include "phone_records.h"
#include "backup_server.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>

namespace drisk {

LogSink console_log_sink() {
    auto lock = std::make_shared<std::mutex>();
    return [lock](const std::string& /*kind*/, const std::string& text) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
        // The stamp was made before this lock, so a line that waits here still carries the time it
        // was logged.
        std::lock_guard lk(*lock);
        std::fputs(stamp, stdout);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

int run_console(const Settings& cfg) {
    ServerSettings s;
    try {
        s = server_settings(cfg);
    } catch (const SettingsError& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }

    // Block the stop signals before any service thread exists, so every
    // thread inherits the mask and only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);  // the terminal went away
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto server = BackupServer::create(s.backup_dir, s.port, s.code, s.name, console_log_sink());
    // The observer holds its own copy of the folder path and so does not depend on the server
    // object when a session ends.
    server->set_session_observer(
        [dir = server->backup_dir()](const SessionReport& report) { record_session(dir, report); });
    try {
        check_backup_folder(server->backup_dir());
        server->start();
        mark_backup_folder(server->backup_dir());
    } catch (const std::exception& e) {
        // Marking the folder can fail after start succeeded, and then the server must be stopped
        // again.
        if (server->running()) server->stop();
        std::cerr << e.what() << std::endl;
        return 1;
    }

    const auto addresses = local_ipv4_addresses();
    std::string joined;
    for (const auto& a : addresses) joined += (joined.empty() ? "" : ", ") + a;
    std::cout << "Access code: " << s.code << "\n"
              << "Addresses:   " << (addresses.empty() ? std::string("unknown") : joined) << "   port " << s.port
              << "\n"
              << "Press Ctrl+C to stop.\n"
              << std::endl;

    int sig = 0;
    // sigwait returns an error number on failure, so the loop waits again; whichever of the three
    // signals arrives ends it.
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    server->stop();
    return 0;
}

}  // namespace drisk
