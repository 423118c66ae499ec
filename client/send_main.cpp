// drisk-send: backs up local folders to a Drisk Server exactly as the phone
// app does, for people with a Linux laptop and for our tests and benchmarks.
#include "client/backup_run.h"
#include "service/count_text.h"
#include "client/exit_status.h"
#include "service/log_text.h"
#include "client/progress.h"
#include "client/send_options.h"
#include "client/send_text.h"
#include "client/server_choice.h"
#include "client/stop_signal.h"
#include "client/tree_walk.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stop_token>

namespace drisk::client {
namespace {

// Longer lists are cut: 53 failures print 50 lines and then "... and 3 more".
constexpr std::size_t FAILURES_LISTED = 50;

std::vector<std::filesystem::path> as_paths(const std::vector<std::string>& folders) {
    return {folders.begin(), folders.end()};
}

// Names and texts from the disk or the server, shown with their controls
// escaped: a file name must not move the cursor or forge a line.
std::string shown(std::string_view text) { return drisk::log_text(text); }

void print_summary(const RunReport& r, double seconds) {
    const WalkResult& walk = r.walk;
    // Files with a reason of their own and files lost with the connection add up here: 2 failures
    // and 3 lost give "5 failed".
    const auto failed = static_cast<std::int64_t>(r.failures.size()) + r.lost;
    fmt::print("{} {:.1f} s: {} new, {} changed, {} identical, {} failed, {} sent ({} files checked, {} already "
               "there).\n",
               r.stopped ? "Stopped after" : "Done in", seconds, r.new_files, r.changed, r.same, failed,
               byte_text(r.bytes), r.checked, r.unchanged);
    if (r.stopped) {
        // An unfinished walk rules this text out even with not_sent at 0, since files that were
        // not found yet cannot be counted.
        if (r.not_sent == 0 && !r.walk_cut_short) {
            fmt::print("Stopped by Ctrl+C, but nothing was left to send.\n");
        } else {
            fmt::print("Stopped by Ctrl+C: {} found {} not sent{}. Run drisk-send again to send the rest.\n",
                       count_text(r.not_sent, "file", "files"), r.not_sent == 1 ? "was" : "were",
                       r.walk_cut_short ? ", and the folders may hold more" : "");
        }
    }
    if (walk.skipped > 0) fmt::print("{} entries that are not regular files (links, devices, pipes) were skipped.\n", walk.skipped);
    if (!r.changed_while_sent.empty()) {
        fmt::print("{} files changed while they were sent; their stored copies may mix old and new content.\n",
                   r.changed_while_sent.size());
    }
    if (r.lost > 0) {
        fmt::print("The connection to the server broke ({}): {} not sent. Run drisk-send again to send {}.\n",
                   shown(r.connection_problem), count_text(r.lost, "file", "files"), r.lost == 1 ? "it" : "them");
    } else if (!r.connection_problem.empty()) {
        // Reached only with lost at 0: a connection broke, but no file went unsent because of it.
        fmt::print("A connection to the server broke ({}); its work went to the others.\n", shown(r.connection_problem));
    }
    if (r.failures.empty()) return;
    fmt::print("Not stored ({}):\n", r.failures.size());
    for (std::size_t i = 0; i < r.failures.size() && i < FAILURES_LISTED; ++i) {
        fmt::print("  {}: {}\n", shown(r.failures[i].path), shown(r.failures[i].reason));
    }
    if (r.failures.size() > FAILURES_LISTED) fmt::print("  ... and {} more.\n", r.failures.size() - FAILURES_LISTED);
}

// Settles the folders, then the server, then the access code, so a bad folder or a failed
// discovery ends the run before the person types a code. The backup then runs under a Progress,
// and its RunReport gives both the summary and the exit status. Errors leave as exceptions, which
// main turns into a status.
int run(const SendOptions& o) {
    const auto folders = as_paths(o.folders);
    check_folders(folders);  // before asking for anything

    ServerAddress server = o.discover ? discover_server(o.discover_to, stdout, o.quiet) : parse_server_address(o.server);
    RunSettings settings;
    settings.server = server;
    settings.code = read_access_code(o, server.host + ":" + std::to_string(server.port));
    settings.device_name = o.name.empty() ? default_device_name() : o.name;
    settings.jobs = o.jobs;

    // Started after discovery and the code prompt, so the time shown leaves out waiting for the
    // person.
    const auto start = std::chrono::steady_clock::now();
    // Quiet wins over the terminal test; the redrawn bar needs a terminal, so a pipe or a file
    // gets plain lines.
    const Progress::Mode mode = o.quiet ? Progress::Mode::quiet
                                : ::isatty(STDOUT_FILENO) != 0 ? Progress::Mode::bar
                                                               : Progress::Mode::lines;
    if (!o.quiet) {
        std::string names;
        for (const auto& f : o.folders) names += (names.empty() ? "" : ", ") + shown(f);
        fmt::print("Backing up {} to {}:{} as {}.\n", names, shown(server.host), server.port,
                   shown(settings.device_name));
        // A piped stdout is buffered in full, so without the flush this line could stay unseen
        // until much later.
        std::fflush(stdout);
    }
    // Declared outside the block because the summary needs it after the progress display and the
    // stop callback are gone.
    RunReport report;
    {
        // Must come before clear_line and the stop callback: both hold a reference to it, and
        // locals are destroyed in reverse order, so it outlives them.
        Progress progress(mode, stdout);
        // A second Ctrl+C ends the program at once: the progress line is
        // cleared first, so the shell's prompt starts on a clean line.
        const ScopedCleanup clear_line([&progress] { progress.finish(); });
        std::stop_source stop;
        settings.stop = stop.get_token();
        // Runs on the thread that requests the stop. In quiet mode message() drops the text.
        const std::stop_callback say(settings.stop, [&progress] {
            progress.message("Stopping after the files being sent; press Ctrl+C again to stop at once.");
        });
        StopSignal::run_begins(stop);
        // Both ways out call run_ends while `stop` and its callback still exist, so each
        // run_begins has its match even when the backup throws.
        try {
            report = run_backup(settings, folders, progress);
        } catch (...) {
            StopSignal::run_ends();
            throw;
        }
        StopSignal::run_ends();
        // Takes the bar off the screen before the summary prints. Progress's destructor calls
        // finish again, which returns early.
        progress.finish();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (o.quiet) {
        // One line of key=value pairs, under the same names as the help text for --quiet; failed
        // is the same sum as in print_summary.
        fmt::print("new={} changed={} same={} failed={} bytes={} checked={}\n", report.new_files, report.changed,
                   report.same, static_cast<std::int64_t>(report.failures.size()) + report.lost, report.bytes,
                   report.checked);
    } else {
        print_summary(report, seconds);
    }
    // A stop outranks failures: an interrupted run that also had failed files still returns
    // EXIT_INTERRUPTED.
    if (report.stopped) return EXIT_INTERRUPTED;
    return report.failures.empty() && report.lost == 0 ? EXIT_ALL_STORED : EXIT_SOME_FAILED;
}

int fail(int status, const std::exception& e) {
    // Pushes out pending normal output first, so the error follows it when both streams go to the
    // same place.
    std::fflush(stdout);
    std::fprintf(stderr, "drisk-send: %s\n", shown(e.what()).c_str());
    return status;
}

}  // namespace
}  // namespace drisk::client

int main(int argc, char** argv) {
    using namespace drisk::client;
    StopSignal::install();  // before any other thread starts
    const ParsedOptions parsed = parse_send_options(argc, argv);
    // The parser has already printed the help, the version or the error; only its status is left
    // to pass on.
    if (!parsed.options) return parsed.status;
    // Handlers are tried from the top, so the catch for std::exception must stay last, or it would
    // take the specific errors and lose their exit statuses.
    try {
        return run(*parsed.options);
    } catch (const FolderError& e) {
        return fail(EXIT_USAGE, e);
    } catch (const UsageError& e) {
        return fail(EXIT_USAGE, e);
    } catch (const ServerRefused& e) {
        return fail(EXIT_REFUSED, e);
    } catch (const ServerUnreachable& e) {
        return fail(EXIT_UNREACHABLE, e);
    } catch (const std::exception& e) {
        return fail(EXIT_SOME_FAILED, e);
    }
}
