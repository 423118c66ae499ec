#include "window/health_view.h"

#include "core/settings/health_settings.h"
#include "service/log_text.h"
#include "core/retention/retention.h"
#include "service/user_paths.h"

#include <functional>
#include <system_error>
#include <thread>

namespace drisk::window {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Notification keys of health, apart from the backups' ids (which count up
// from 1): the top bit set.
constexpr std::uint64_t HEALTH_KEYS = 1ULL << 63;

std::uint64_t health_key(const std::string& phone) {
    if (phone.empty()) return HEALTH_KEYS | 1;  // the disk
    return HEALTH_KEYS | 2 | (std::hash<std::string>{}(phone) << 2 >> 1);
}

}  // namespace

void HealthView::check(const Moment& at, const Settings& cfg) {
    const std::int64_t now = at.now;
    const std::filesystem::path& folder = at.folder;
    const HealthSettingsReading cfg_read = read_health_settings(cfg);
    // An attached service logs its own health lines and settings problems.
    const bool logs_here = at.logs_here;
    std::string problems;
    for (const auto& p : cfg_read.problems) problems += p + "\n";
    if (logs_here && problems != health_problems_said_) {
        for (const auto& p : cfg_read.problems) log("warn", p);
    }
    health_problems_said_ = problems;

    // Thinning walks the versions folder: away from the window's thread.
    if (logs_here && at.serving && cfg_read.settings.retention_on() && (last_thinning_ < 0 || now - last_thinning_ >= DAY)) {
        last_thinning_ = now;
        try {
            // The running server's index forgets what goes, not a second writer.
            std::thread([folder, settings = cfg_read.settings, now, queue = events_, store = at.store] {
                const std::string line =
                    apply_retention(folder, settings, now, store ? forget_through(store) : ForgetRemoved());
                if (!line.empty()) queue->push(LogEvent{"info", line});
            }).detach();
        } catch (const std::system_error& e) {
            log("bad", std::string("Could not thin the old copies: ") + e.what());
        }
    }

    Health health;
    try {
        health = read_health(folder, cfg_read.settings, now, true);
    } catch (const std::exception& e) {
        log("bad", std::string("Could not check the phones' backups: ") + e.what());
        return;
    }

    // The tray: warning while anything needs attention, a line per matter.
    std::string first;
    for (const PhoneHealth& p : health.phones) {
        if (p.state == PhoneState::overdue && first.empty()) first = overdue_text(p, now);
    }
    if (first.empty() && health.disk.attention()) first = disk_text(health, cfg_read.settings);
    tray_.state.attention(first);
    tray_.show_health(health, now);

    for (const HealthNotices::Notice& n : health_notices_.due(health, cfg_read.settings, now)) {
        if (logs_here) log(n.cleared ? "ok" : "warn", n.text);
        const std::uint64_t key = health_key(n.key);
        Notification note;
        if (n.key.empty()) {
            note = n.cleared ? Notification{QStringLiteral("Backup disk: fine again"),
                                            QStringLiteral("It needs no attention any more."),
                                            QStringLiteral("transfer.complete")}
                             : Notification{QStringLiteral("Backup disk needs attention"), q(n.text).toHtmlEscaped(),
                                            QStringLiteral("transfer.error")};
        } else {
            const QString device = q(log_text(n.key));
            const PhoneHealth* p = nullptr;
            for (const auto& each : health.phones) {
                if (each.device == n.key) p = &each;
            }
            if (n.cleared || p == nullptr) {
                note = {QStringLiteral("%1: backed up again").arg(device), QStringLiteral("It is no longer overdue."),
                        QStringLiteral("transfer.complete")};
            } else {
                // The body holds no text of the phone's, so no markup can sneak in.
                note = {QStringLiteral("%1: backup overdue").arg(device), q(overdue_body(*p, now)),
                        QStringLiteral("transfer.error")};
            }
        }
        notifier_.notify(note, key);
    }
}

}  // namespace drisk::window
