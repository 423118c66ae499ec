/*
 * Carries the folder, port and access code options to a server that is already running and tells
 * the caller how it went. The connection comes first, and its absence is reported as none without
 * printing anything. Folder and port then travel together in one request, and the new code is
 * asked for only after that request succeeded. The first failure ends the sequence as refused.
 */
#include "cli/running_server_changes.h"

#include "control/control_client.h"
#include "service/user_paths.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace drisk {
namespace {

// A change of folder or port restarts the server before it answers.
constexpr std::chrono::seconds RESTART_ANSWER{30};

// "--dir and --port": the options that were not applied.
std::string given_options(const Options& opts) {
    std::vector<std::string> given;
    if (opts.dir && !opts.dir->empty()) given.emplace_back("--dir");
    if (opts.port && *opts.port != 0) given.emplace_back("--port");
    if (opts.new_code) given.emplace_back("--new-code");
    std::string text;
    for (std::size_t i = 0; i < given.size(); ++i) {
        // The last name is joined with "and", the earlier ones with commas: three options read
        // "--dir, --port and --new-code", two read "--dir and --port".
        text += (i == 0 ? "" : i + 1 == given.size() ? " and " : ", ") + given[i];
    }
    return text;
}

}  // namespace

bool changes_server_settings(const Options& opts) {
    // An empty folder and port 0 count as not given. given_options and change_running_server make
    // the same tests, so the three must change together.
    return (opts.dir && !opts.dir->empty()) || (opts.port && *opts.port != 0) || opts.new_code;
}

RunningServer change_running_server(const Options& opts, std::ostream& out, std::ostream& err) {
    std::unique_ptr<ControlClient> server;
    try {
        server = ControlClient::connect();
    } catch (const ControlError& e) {
        err << fmt::format("A Drisk Server of this user runs but could not be asked to apply {} ({}); nothing was "
                           "changed or saved.",
                           given_options(opts), e.what())
            << std::endl;
        return RunningServer::refused;
    }
    if (!server) return RunningServer::none;
    const std::int64_t pid = server->pid();
    SettingsChange change;
    // Made absolute here: the server's working folder is not this one.
    if (opts.dir && !opts.dir->empty()) change.backup_dir = expand_and_absolute(*opts.dir).string();
    if (opts.port && *opts.port != 0) change.port = *opts.port;
    // With --new-code alone there is nothing to change here, and the longer answer time is not set
    // either.
    if (change.backup_dir || change.port) {
        try {
            // A restart of its server takes a moment.
            server->set_answer_timeout(RESTART_ANSWER);
            // The message below prints folder and port from the server's answer, not from the
            // options, so a value that was not part of the change is shown as well.
            const ServiceState now = server->change_settings(change);
            out << fmt::format("The running server (PID {}) now saves to {} and listens on port {}.", pid,
                               now.backup_dir, now.port)
                << std::endl;
        } catch (const ControlError& e) {
            // The new code has not been asked for yet at this point, so the message names only the
            // folder and port options.
            Options not_applied = opts;
            not_applied.new_code = false;
            err << fmt::format("The running server (PID {}) kept its settings and did not apply {}: {}", pid,
                               given_options(not_applied), e.what())
                << std::endl;
            return RunningServer::refused;
        }
    }
    if (opts.new_code) {
        try {
            out << fmt::format("The running server (PID {}) made a new access code: {}", pid, server->new_code())
                << std::endl;
        } catch (const ControlError& e) {
            err << fmt::format("The running server (PID {}) kept its access code: {}", pid, e.what()) << std::endl;
            return RunningServer::refused;
        }
    }
    return RunningServer::applied;
}

}  // namespace drisk
