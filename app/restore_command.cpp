/*
 * Carries out the commands that list the stored copies of one file and that restore files, both
 * given a path that starts with the phone's name. Results go to standard output, while problems
 * and progress go to standard error. The options each command needs are dereferenced unchecked, so
 * the caller must make sure they were given.
 */
#include "restore_command.h"

#include "byte_text.h"
#include "file_copies.h"
#include "log_text.h"
#include "restore.h"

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
    // "Pixel/Photos/" has lost its last slash by now and gives "Pixel" and "Photos"; "Pixel" alone
    // gives an empty path.
    const auto slash = text.find('/');
    if (slash == std::string::npos) return {text, {}};
    return {text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace

int run_versions(const Options& opts, const fs::path& backup_dir) {
    const auto [phone, path] = split_phone_path(*opts.versions);
    const auto slash = path.rfind('/');
    // Only the file's own folder is asked for: "Photos" for "Photos/a.jpg", and the empty text for
    // a file directly below the phone.
    const PhoneCatalog catalog = read_catalog(backup_dir, phone, slash == std::string::npos ? "" : path.substr(0, slash));
    // Unreadable places are reported but do not stop the search.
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

int run_restore(const Options& opts, const fs::path& backup_dir) {
    RestoreRequest request;
    std::tie(request.phone, request.path) = split_phone_path(*opts.restore);
    request.backup_dir = backup_dir;
    request.as_of = opts.as_of;
    request.target = *opts.to;
    request.overwrite = opts.overwrite;
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const RestoreResult result = restore_files(
        request, [&](std::int64_t files, std::int64_t files_total, std::int64_t bytes, std::int64_t bytes_total) {
            // Progress rewrites one line with "\r", which would only clutter a log file. The
            // spaces at its end cover leftovers of a longer text.
            if (!terminal) return;
            std::cerr << fmt::format("\rRestoring: {} of {} files, {} of {}   ", files, files_total,
                                     byte_count_text(bytes), byte_count_text(bytes_total))
                      << std::flush;
        });
    if (terminal) std::cerr << "\n";
    const std::string report = restore_report(result, fs::absolute(request.target));
    (result.not_restored.empty() ? std::cout : std::cerr) << report << std::flush;
    if (result.not_restored.empty()) return 0;
    // Tells a partial restore from one that brought back nothing.
    return result.files > 0 ? EXIT_PARTLY_RESTORED : 1;
}

}  // namespace drisk
