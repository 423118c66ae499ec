// ServerWindow: is every phone safe? The health of the phones and the disk
// of the folder shown, as the tray, the notifications and the log say it.
// The rule itself is the records side's (phone_health.h); this only shows it.
#include "window/server_window.h"

#include "core/settings/health_settings.h"
#include "service/log_text.h"
#include "core/retention/retention.h"
#include "service/user_paths.h"

#include <QLineEdit>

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

void ServerWindow::check_health() {
    const std::int64_t now = clock_();
    const std::filesystem::path folder = expand_and_absolute(dir_entry->text().toStdString());
    const HealthSettingsReading cfg_read = read_health_settings(cfg);
    // An attached service logs its own health lines and settings problems.
    const bool logs_here = !attached();
    std::string problems;
    for (const auto& p : cfg_read.problems) problems += p + "\n";
    if (logs_here && problems != health_problems_said_) {
        for (const auto& p : cfg_read.problems) log("warn", p);
    }
    health_problems_said_ = problems;

    // Thinning walks the versions folder: away from the window's thread.
    if (logs_here && serving() && cfg_read.settings.retention_on() && (last_thinning_ < 0 || now - last_thinning_ >= DAY)) {
        last_thinning_ = now;
        try {
            // The running server's index forgets what goes, not a second writer.
            const std::shared_ptr<BackupStore> store = host_ ? host_->store() : nullptr;
            std::thread([folder, settings = cfg_read.settings, now, queue = events, store] {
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
    tray_state_.attention(first);
    _update_tray_health(health, now);
    _update_tray();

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
        notifier.notify(note, key);
    }
}

}  // namespace drisk::window
