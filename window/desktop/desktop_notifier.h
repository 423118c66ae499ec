#pragma once
// Tells the desktop when a phone's backup ends, through the freedesktop
// notification service (org.freedesktop.Notifications) on the session bus.
// A later notification of the same backup replaces the earlier one on the
// desktop (the service's replaces_id), so a backup shows as one.
// Best effort: without a session bus or a notification service nothing is
// shown, nothing is waited for and nothing fails.
//
// Threads: the window's thread only.
#include "service/backup_tracker.h"

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace drisk::window {

struct Notification {
    QString summary;  // one line, plain text: it names the phone
    QString body;     // no phone-supplied text, so no markup can sneak in
    QString category; // "transfer.complete" or "transfer.error"; none for a plain notice

    bool operator==(const Notification&) const = default;
};

// "Pixel 8: backup done — 212 new, 3 changed", or
// "Pixel 8: backup ended early — 57 files saved", or
// "Pixel 8: backup ended with 565 files not sent — 2437 files saved".
Notification backup_notification(const BackupReport& report);

// "3 stored files found damaged": one notification, replaced while more are
// found, whatever phones they belong to.
Notification damage_notification(std::size_t found);
// Its key: one for all findings, apart from every backup's.
inline constexpr std::uint64_t DAMAGE_NOTIFICATION_KEY = ~std::uint64_t{0};

class DesktopNotifier {
public:
    DesktopNotifier();
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Hands the notification to the session bus and returns without waiting
    // for the service's answer. False when no session bus could be reached;
    // the next call tries again, so a bus that starts later is found.
    //
    // `key` (not 0) names what the notification is about, a backup: it
    // replaces the one shown before under that key, and one equal to it is
    // not sent again. While the service has not yet answered with the id
    // of the last one, the newest waits and goes out with that id.
    bool notify(const Notification& n, std::uint64_t key = 0);

    // Nothing more comes under `key`: its entry goes once answered.
    void forget(std::uint64_t key);

private:
    struct Shown {
        std::uint32_t id = 0;  // the service's id of the last one, 0 before its answer
        bool waiting = false;  // its answer has not come yet
        std::optional<Notification> last;    // the last one handed over
        std::optional<Notification> queued;  // the newest, held until the answer comes
        bool forgotten = false;
    };
    using ShownMap = std::map<std::uint64_t, Shown>;

    bool _send(const Notification& n, std::uint64_t key, std::uint32_t replaces);

    QString connection_name_;  // this notifier's own connection, never Qt's shared one
    // Shared with the answers' handlers, which may run after the notifier is gone.
    std::shared_ptr<ShownMap> shown_ = std::make_shared<ShownMap>();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace drisk::window
