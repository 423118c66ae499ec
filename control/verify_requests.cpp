/*
 * Checks a verify request and refuses it by throwing while still on the caller's thread, then runs
 * the check on a detached thread. From there on the caller hears through `send` alone: lines and
 * throttled progress with `last` false, then the tally and damage report, or an error text, with
 * `last` true.
 */
#include "control/verify_requests.h"

#include "core/verify/damage_report.h"
#include "core/verify/verify_run.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace drisk {

using json = nlohmann::json;

namespace {

// Progress events a second at most.
constexpr auto PROGRESS_STEP = std::chrono::milliseconds(200);

}  // namespace

void start_verify(const json& request, std::shared_ptr<BackupStore> store, const std::string& backup_dir,
                  LogSink log, std::function<void(const json&, bool)> send) {
    std::string device;
    // An absent or null "phone" leaves `device` empty; any other value that is not text is
    // refused.
    if (const auto it = request.find("phone"); it != request.end() && !it->is_null()) {
        if (!it->is_string()) throw std::runtime_error("\"phone\" names a phone as text.");
        device = it->get<std::string>();
    }
    if (backup_dir.empty()) throw std::runtime_error("The service has no backup folder.");
    if (const std::string why = verify_refusal(backup_dir, device); !why.empty()) throw std::runtime_error(why);
    // The detached thread outlives this call, so it owns copies of its inputs; the shared pointer
    // keeps a given store alive until the check ends.
    std::thread([store = std::move(store), backup_dir, device, log = std::move(log), send = std::move(send)] {
        try {
            // Every line of the check reaches the asking face; findings
            // also reach the service's log, so every face hears of them.
            const LogSink lines = [&](const std::string& kind, const std::string& text) {
                if (kind == LOG_DAMAGE && log) log(kind, text);
                send({{"event", "verify_line"}, {"kind", kind}, {"text", text}}, false);
            };
            auto last = std::chrono::steady_clock::time_point{};
            const VerifyTally tally = verify_stored(store, backup_dir, device, lines, [&](const VerifyTally& t) {
                const auto now = std::chrono::steady_clock::now();
                // Reports at 0, 150 and 210 ms send the first and the third.
                if (now - last < PROGRESS_STEP) return;
                last = now;
                json ev = to_json(t);
                ev["event"] = "verify_progress";
                send(ev, false);
            });
            const DamageReport report = for_device(damage_report(backup_dir), device);
            send({{"verified", to_json(tally)}, {"stored_files", json::parse(damage_json(report).dump())}}, true);
        } catch (const std::exception& e) {
            // An exception leaving a thread would end the process, so a failure becomes the
            // closing answer.
            send({{"error", std::string("Could not check the backup folder ") + backup_dir + ": " + e.what()}}, true);
        }
    }).detach();
}

}  // namespace drisk
