/*
 * Answers the listing and restore options either through the running service or by reading the
 * backup folder in this process. Both commands split the phone from the path, then ask
 * service_client for a connection; a null one selects the direct way. Either way the result has
 * the same type, so the same functions print it and the output does not depend on who did the
 * work. Once a connection exists, a failed request ends the command with status 1 and does not
 * fall back to direct reading.
 */
#include "cli/restore_command.h"

#include "service/byte_text.h"
#include "core/verify/damage_report.h"
#include "core/copies/file_copies.h"
#include "service/log_text.h"
#include "core/copies/restore.h"
#include "control/control_client.h"
#include "control/restore_requests.h"

#include <fmt/format.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace drisk {
namespace fs = std::filesystem;

namespace {

// "Pixel/Photos/a.jpg" into the phone and the path below it.
std::pair<std::string, std::string> split_phone_path(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // Trailing slashes are gone by now, so "Pixel/" and "Pixel" both give the phone with an empty
    // path. A lone "/" is kept by the loop and gives two empty strings.
    const auto slash = text.find('/');
    if (slash == std::string::npos) return {text, {}};
    return {text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace

// The service of this user, when it runs.
std::unique_ptr<ControlClient> service_client(bool wanted) {
    if (!wanted) return nullptr;
    try {
        // May be null too, when no service runs; that case prints nothing, unlike the error below.
        return ControlClient::connect();
    } catch (const ControlError& e) {
        std::cerr << e.what() << " Reading the backup folder directly." << std::endl;
        return nullptr;
    }
}

int run_versions(const Options& opts, const fs::path& backup_dir, bool through_service) {
    const auto [phone, path] = split_phone_path(*opts.versions);
    if (const auto client = service_client(through_service)) {
        try {
            const auto answer = client->request({{"request", "versions"}, {"phone", phone}, {"path", path}});
            const FileCopies copies = copies_from_json(answer.value("versions", nlohmann::json::object()));
            std::cout << (opts.json ? copies_json(phone, path, copies) : copies_table(phone, path, copies)) << std::flush;
            return 0;
        } catch (const ControlError& e) {
            std::cerr << e.what() << std::endl;
            return 1;
        }
    }
    const auto slash = path.rfind('/');
    // Asks only for the folder that holds the file: "Photos/2024/a.jpg" passes "Photos/2024", and
    // a file directly below the phone passes an empty string.
    const PhoneCatalog catalog = read_catalog(backup_dir, phone, slash == std::string::npos ? "" : path.substr(0, slash));
    // Problems are told but do not decide the exit status; a file that is found is still listed
    // with status 0.
    for (const auto& p : catalog.problems) std::cerr << "Could not read " << p << std::endl;
    const auto it = catalog.files.find(path);
    if (it == catalog.files.end()) {
        std::cerr << fmt::format("The backup folder {} holds no copy of {}/{}.", backup_dir.string(), log_text(phone),
                                 log_text(path))
                  << std::endl;
        return 1;
    }
    std::cout << (opts.json ? copies_json(phone, path, it->second) : copies_table(phone, path, it->second))
              << std::flush;
    return 0;
}

int run_restore(const Options& opts, const fs::path& backup_dir, bool through_service) {
    RestoreRequest request;
    std::tie(request.phone, request.path) = split_phone_path(*opts.restore);
    request.backup_dir = backup_dir;
    request.as_of = opts.as_of;
    request.target = *opts.to;
    request.overwrite = opts.overwrite;
    // The service may run in another folder: the target is absolute.
    request.target = fs::absolute(request.target);
    // Progress goes to standard error, so that is the stream tested; standard output carries only
    // the final report and can be redirected.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    auto show = [&](std::int64_t files, std::int64_t files_total, std::int64_t bytes, std::int64_t bytes_total) {
        if (!terminal) return;
        // The carriage return redraws the same line, and the trailing spaces cover the end of a
        // slightly longer earlier text.
        std::cerr << fmt::format("\rRestoring: {} of {} files, {} of {}   ", files, files_total, byte_count_text(bytes),
                                 byte_count_text(bytes_total))
                  << std::flush;
    };
    RestoreResult result;
    if (const auto client = service_client(through_service)) {
        try {
            nlohmann::json req = to_json(request);
            req["request"] = "restore";
            const auto answer = client->request(req, [&](const nlohmann::json& e) {
                // Other events are ignored, and a count absent from the event shows as 0.
                if (e.value("event", std::string()) != "restore_progress") return;
                show(e.value("files", std::int64_t{0}), e.value("files_total", std::int64_t{0}),
                     e.value("bytes", std::int64_t{0}), e.value("bytes_total", std::int64_t{0}));
            });
            result = restore_result_from_json(answer.value("restored", nlohmann::json::object()));
        } catch (const ControlError& e) {
            if (terminal) std::cerr << "\n";
            std::cerr << e.what() << std::endl;
            return 1;
        }
    } else {
        result = restore_files(request, show);
    }
    // Ends the progress line, which has no newline of its own, so that the report starts on a
    // fresh one.
    if (terminal) std::cerr << "\n";
    const std::string report = restore_report(result, fs::absolute(request.target));
    (result.not_restored.empty() && result.damaged.empty() ? std::cout : std::cerr) << report << std::flush;
    // Damage takes precedence over files left out. After that, 5 files restored with 2 left out
    // gives EXIT_PARTLY_RESTORED, while none restored with 2 left out gives 1.
    if (!result.damaged.empty()) return EXIT_DAMAGE_FOUND;
    if (result.not_restored.empty()) return 0;
    return result.files > 0 ? EXIT_PARTLY_RESTORED : 1;
}

}  // namespace drisk
