#include "cli/console.h"

#include "core/host/addresses.h"
#include "service/backup_tracker.h"
#include "control/control_client.h"
#include "control/control_server.h"
#include "core/health/health_watch.h"
#include "service/local_time.h"
#include "control/service_host.h"
#include "service/thread_annotations.h"
#include "service/user_paths.h"

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <signal.h>
#include <unistd.h>

namespace drisk {

LogSink console_log_sink() {
    auto lock = std::make_shared<Mutex>();
    return [lock](const std::string& /*kind*/, const std::string& text) {
        const std::string stamp = local_time(std::time(nullptr), "%H:%M:%S ");
        MutexLock lk(*lock);
        std::fputs(stamp.c_str(), stdout);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

namespace {

// Where an unusable value is kept and how to change it. `given`: it came
// from this run's command line, and start-up has saved it already.
std::string how_to_change(const char* what, bool given, const char* option, const char* value) {
    return fmt::format("The {} {} {}; to use another, run: drisk-server --headless {} {}", what,
                       given ? fmt::format("given with {} was saved in", option) : std::string("is set in"),
                       config_path().string(), option, value);
}

// A port or backup folder that the server cannot use at all, said before
// it is asked to start.
std::optional<std::string> unusable_setting(const ServerSettings& s, const Options& given) {
    if (s.port < 1 || s.port > 65535) {
        return fmt::format("Port {} cannot be used: ports go from 1 to 65535.\n{}", s.port,
                           how_to_change("port", given.port.has_value(), "--port", "PORT"));
    }
    std::error_code ec;
    const auto status = std::filesystem::status(expand_and_absolute(s.backup_dir), ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        return fmt::format("The backup folder {} is not a folder.\n{}", s.backup_dir,
                           how_to_change("backup folder", given.dir.has_value(), "--dir", "FOLDER"));
    }
    return std::nullopt;
}

}  // namespace

bool claim_console_control(std::optional<ControlSocket>& out) {
    try {
        out.emplace(claim_control_socket());
    } catch (const ControlBusy& e) {
        // Prefer the PID the service itself gives: the lock file's may be
        // read just before its owner wrote it.
        std::int64_t pid = e.pid;
        try {
            if (const auto c = ControlClient::connect()) pid = c->pid();
        } catch (const ControlError&) {
        }
        std::cerr << (pid > 0 ? fmt::format("already running as PID {}", pid) : std::string("already running"))
                  << "; see `drisk-server --status`" << std::endl;
        return false;
    } catch (const ControlError& e) {
        std::cerr << e.what() << "\nThe service runs without its control socket; drisk-server --status shows only "
                     "what the files say."
                  << std::endl;
    }
    return true;
}

int run_console(const Settings& cfg, const Options& given, std::optional<ControlSocket> control) {
    ServerSettings s;
    try {
        s = server_settings(cfg);
    } catch (const SettingsError& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    if (const auto problem = unusable_setting(s, given)) {
        std::cerr << *problem << std::endl;
        return 1;
    }
    if (!control && !given.headless && !claim_console_control(control)) return 1;

    // Block the stop signals before any service thread exists, so every
    // thread inherits the mask and only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);  // the terminal went away
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto log = std::make_shared<LogFanOut>(CONTROL_RECENT_LINES, console_log_sink());
    ServiceHost host(cfg, fan_out_sink(log));
    if (control) host.set_contact(control->path().string());
    try {
        host.start();
    } catch (const BackupFolderError& e) {
        std::cerr << e.what() << "\n" << how_to_change("backup folder", given.dir.has_value(), "--dir", "FOLDER")
                  << std::endl;
        return 1;
    } catch (const PortBusyError& e) {
        std::cerr << e.what() << " End that program, or choose a free port from 1024 to 65535.\n"
                  << how_to_change("port", given.port.has_value(), "--port", "PORT") << std::endl;
        return 1;
    } catch (const std::exception& e) {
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

    // "stop" from a face ends the console as Ctrl+C does; the signal is
    // blocked everywhere, so it waits for the sigwait below.
    host.on_stop([] { ::kill(::getpid(), SIGTERM); });
    std::unique_ptr<ControlServer> server;
    if (control) {
        server = std::make_unique<ControlServer>(std::move(*control), host, *log);
        host.on_state_changed([srv = server.get()] { srv->state_changed(); });
        host.on_backup([srv = server.get()](const BackupReport& r) { srv->backup_reported(r); });
    }

    // Says once a day when a phone is overdue or the disk needs attention,
    // and thins old copies when the settings ask for it.
    // The settings file is read again each round, so a change made in the
    // window counts without a restart.
    host.watch_health([] { return read_config().cfg; });

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    host.end_health_watch();
    // Faces hear the service end: the lines of the connections it cuts and
    // the backups they end reach an attached window before the socket
    // closes. None may change anything meanwhile.
    host.refuse_changes("The service is stopping.");
    host.stop_server();
    // The process ends with this return: phones still sending are cut here,
    // logged and recorded, not lost with the threads.
    end_all_connections();
    host.on_backup({});
    server.reset();
    host.on_state_changed({});
    return 0;
}

}  // namespace drisk
