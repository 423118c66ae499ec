/*
 * Runs a full check of the stored files, through the service or in this process, and prints it as
 * text with a live bar or as one JSON document. Both ways feed the same two callbacks, one for
 * finding lines and one for progress, and end in the same tally and damage report. The callbacks
 * share a mutex and the last drawn bar, so that findings scroll above the bar. The exit status is
 * worked out once from the tally and serves both output forms.
 */
#include "cli/verify_command.h"

#include "service/byte_text.h"
#include "control/control_client.h"
#include "service/log_sink.h"
#include "core/verify/damage_report.h"
#include "cli/restore_command.h"
#include "core/verify/verify_run.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>

namespace drisk {

namespace {

constexpr int BAR_WIDTH = 30;

std::string bar_line(const VerifyTally& t) {
    // Nothing to read counts as complete, which also avoids dividing by zero. The cap at 1.0 keeps
    // the filled part within BAR_WIDTH; beyond it the remainder would turn negative and become a
    // huge string length. For 50 of 200 bytes the share is 0.25, which draws 7 of 30 marks and
    // 25%.
    const double share = t.bytes_total == 0 ? 1.0 : std::min(1.0, static_cast<double>(t.bytes) / static_cast<double>(t.bytes_total));
    const int filled = static_cast<int>(share * BAR_WIDTH);
    return fmt::format("\r[{}{}] {:3d}%  {} of {}, {} files", std::string(static_cast<std::size_t>(filled), '#'),
                       std::string(static_cast<std::size_t>(BAR_WIDTH - filled), ' '), static_cast<int>(share * 100),
                       byte_count_text(t.bytes), byte_count_text(t.bytes_total), t.files);
}

std::string summary_text(const VerifyTally& t) {
    std::string out = fmt::format("Checked {} files ({}): {} intact, {} damaged, {} missing.", t.files,
                                  byte_count_text(t.bytes), t.intact, t.damaged, t.missing);
    if (t.indexed > 0) out += fmt::format(" {} not indexed before were indexed from the files.", t.indexed);
    if (t.skipped > 0) out += fmt::format(" {} being changed were left for the next check.", t.skipped);
    if (t.failed > 0) out += fmt::format(" {} could not be read.", t.failed);
    return out + "\n";
}

}  // namespace

int run_verify(const std::filesystem::path& backup_dir, const std::string& device, bool json, bool through_service) {
    // A refusal ends the command before any output is set up, so even with JSON asked for there is
    // only the text on standard error.
    if (const std::string why = verify_refusal(backup_dir, device); !why.empty()) {
        std::cerr << why << std::endl;
        return 1;
    }
    // The bar relies on terminal control codes, which would spoil JSON or redirected output.
    const bool bar = !json && ::isatty(STDOUT_FILENO) != 0;
    std::mutex out_mu;
    std::string last_bar;
    // Findings as they come, above the bar.
    const auto line = [&](const std::string& kind, const std::string& msg) {
        // Held for the whole message, so a bar drawn by progress cannot land between the clearing,
        // the text and the redrawing.
        std::lock_guard lk(out_mu);
        if (json) {
            if (kind != LOG_DAMAGE) std::cerr << msg << "\n";  // findings are in the JSON
            return;
        }
        // Goes back to the start of the line and clears it, so no rest of the bar stays behind the
        // message.
        if (bar) std::cout << "\r\033[K";
        std::cout << msg << "\n";
        if (bar) std::cout << last_bar;
        std::cout << std::flush;
    };
    auto shown_at = std::chrono::steady_clock::time_point{};
    const auto progress = [&](const VerifyTally& t) {
        if (!bar) return;
        const auto now = std::chrono::steady_clock::now();
        // Redraws at most ten times a second. Skipped tallies are not kept, so last_bar is the bar
        // last drawn and may lag behind the counts.
        if (now - shown_at < std::chrono::milliseconds(100)) return;
        shown_at = now;
        std::lock_guard lk(out_mu);
        last_bar = bar_line(t);
        std::cout << last_bar << std::flush;
    };
    VerifyTally tally;
    DamageReport report;
    try {
        if (const auto client = service_client(through_service)) {
            // A large file on a slow disk takes a while between two events.
            client->set_answer_timeout(std::chrono::minutes(5));
            nlohmann::json req{{"request", "verify"}};
            if (!device.empty()) req["phone"] = device;
            // The service's events are turned back into the arguments of the two callbacks, which
            // therefore behave as in a direct check.
            const auto answer = client->request(req, [&](const nlohmann::json& e) {
                const std::string event = e.value("event", std::string());
                if (event == "verify_progress") progress(verify_tally_from_json(e));
                if (event == "verify_line") line(e.value("kind", std::string()), e.value("text", std::string()));
            });
            tally = verify_tally_from_json(answer.value("verified", nlohmann::json::object()));
            report = damage_report_from_json(answer.value("stored_files", nlohmann::json::object()));
        } else {
            tally = verify_stored(nullptr, backup_dir, device, line, progress);
            // Read after the check has finished, so that its findings are included, then narrowed
            // to the chosen phone.
            report = for_device(damage_report(backup_dir), device);
        }
    } catch (const ControlError& e) {
        // Removes the unfinished bar first, or the error text would start behind it on a terminal.
        if (bar) std::cout << "\r\033[K" << std::flush;
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        if (bar) std::cout << "\r\033[K" << std::flush;
        std::cerr << "Could not check the backup folder " << backup_dir.string() << ": " << e.what() << std::endl;
        return 1;
    }
    // Damaged or missing files outweigh unreadable ones: 1 missing and 2 failed gives
    // EXIT_DAMAGE_FOUND, and 2 failed alone gives 1. Skipped files do not affect the status.
    const int status = tally.damaged + tally.missing > 0 ? EXIT_DAMAGE_FOUND : tally.failed > 0 ? 1 : 0;
    if (json) {
        nlohmann::ordered_json doc;
        doc["backup_dir"] = backup_dir.string();
        // Null stands for a check of all phones.
        doc["device"] = device.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(device);
        doc["files"] = tally.files;
        doc["bytes"] = tally.bytes;
        doc["intact"] = tally.intact;
        doc["damaged"] = tally.damaged;
        doc["missing"] = tally.missing;
        doc["indexed"] = tally.indexed;
        doc["skipped"] = tally.skipped;
        doc["failed"] = tally.failed;
        doc["findings"] = damage_json(report)["damaged"];
        doc["exit_status"] = status;
        // Replaces invalid UTF-8, which can occur in file names, instead of throwing; this line is
        // outside the try block above.
        std::cout << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
        return status;
    }
    if (bar) std::cout << "\r\033[K";
    std::cout << summary_text(tally);
    if (!report.damaged.empty()) std::cout << damage_text(report);
    std::cout << std::flush;
    return status;
}

}  // namespace drisk
