#pragma once
// Tells the desktop when a phone's session ends, through the freedesktop
// notification service (org.freedesktop.Notifications) on the session bus.
// Best effort: without a session bus or a notification service nothing is
// shown, nothing is waited for and nothing fails.
//
// Threads: the window's thread only.
#include "session_report.h"

#include <QString>

namespace drisk::window {

struct Notification {
    QString summary;  // one line, plain text: it names the phone
    QString body;     // no phone-supplied text, so no markup can sneak in
    QString category; // "transfer.complete" or "transfer.error"
};

// "Pixel 8: backup done — 212 new, 3 changed", or
// "Pixel 8: connection ended early — 57 files saved".
Notification session_notification(const SessionReport& report);

class DesktopNotifier {
public:
    DesktopNotifier();
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Hands the notification to the session bus and returns without waiting
    // for the service's answer. False when no session bus could be reached;
    // the next call tries again, so a bus that starts later is found.
    bool notify(const Notification& n);

private:
    QString connection_name_;  // this notifier's own connection, never Qt's shared one
};

}  // namespace drisk::window
