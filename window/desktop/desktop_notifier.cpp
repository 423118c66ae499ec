/*
 * Words the notifications and sends them over D-Bus so that a later one under the same key
 * replaces the earlier. For a key other than 0, notify drops a repeat, parks the newest while an
 * answer is due, or calls _send, which marks the entry as waiting. The answer's handler stores the
 * id and sends what was parked, so one call per key is under way at a time. Handlers share the map
 * and the alive flag with the notifier, since an answer can outlive it.
 */
#include "window/desktop/desktop_notifier.h"

#include "service/byte_text.h"
#include "service/count_text.h"
#include "service/log_text.h"
#include "service/protocol.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <atomic>

namespace drisk::window {
namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
// The icon and the desktop entry that the package installs.
const QString ICON = QStringLiteral("drisk-server");

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// The count is part of the summary, so a grown count compares unequal and goes out as a
// replacement under the same key, while an unchanged count is dropped by notify.
Notification damage_notification(std::size_t found) {
    Notification n;
    n.summary = found == 1 ? QStringLiteral("A stored file is damaged or missing")
                           : QStringLiteral("%1 stored files are damaged or missing").arg(found);
    n.body = QStringLiteral("They are kept as they are; a phone that still has one sends it again at its next "
                            "backup. Phones\u2026 lists them.");
    n.category = QStringLiteral("transfer.error");
    return n;
}

Notification backup_notification(const BackupReport& report) {
    // Controls and direction overrides in a phone's name are shown as
    // escapes, as in the log, so the name cannot forge the rest of the line.
    const QString device = q(log_text(report.device));
    const Stats& s = report.stats;
    // This case must come before the plain completed one, which would otherwise hide the missing
    // files. With 2400 new, 37 changed and 565 not sent, the summary speaks of 565 files not sent
    // and 2437 saved.
    if (report.completed && report.not_sent > 0) {
        const std::int64_t saved = s.new_files + s.changed;
        return {QStringLiteral("%1: backup ended with %2 not sent \u2014 %3 saved")
                    .arg(device, q(count_text(report.not_sent, "file", "files")), q(count_text(saved, "file", "files"))),
                QStringLiteral("The phone stopped before sending them; the next backup sends them."),
                QStringLiteral("transfer.error")};
    }
    if (report.completed) {
        return {QStringLiteral("%1: backup done \u2014 %2 new, %3 changed").arg(device).arg(s.new_files).arg(s.changed),
                QStringLiteral("%1 identical, %2 failed, %3 received (%4 checked).")
                    .arg(s.same)
                    .arg(s.errors)
                    .arg(q(byte_count_text(s.bytes)))
                    .arg(q(count_text(s.checked, "file", "files"))),
                QStringLiteral("transfer.complete")};
    }
    // Reached whenever the backup did not complete, whatever not_sent holds: 50 new and 7 changed
    // give 57 files saved.
    const std::int64_t saved = s.new_files + s.changed;
    return {QStringLiteral("%1: backup ended early \u2014 %2 saved").arg(device, q(count_text(saved, "file", "files"))),
            QStringLiteral("The next backup continues from there."), QStringLiteral("transfer.error")};
}

DesktopNotifier::DesktopNotifier() {
    // Qt finds connections by name, so each notifier needs a name of its own, such as
    // "drisk-notifications-1"; with a shared name, one notifier's end would disconnect another.
    static std::atomic<int> count{0};
    connection_name_ = QStringLiteral("drisk-notifications-%1").arg(++count);
}

DesktopNotifier::~DesktopNotifier() {
    *alive_ = false;  // answers still on their way find nobody
    // Qt holds a named connection until it is disconnected by name; letting go of the
    // QDBusConnection objects is not enough.
    QDBusConnection::disconnectFromBus(connection_name_);
}

bool DesktopNotifier::notify(const Notification& n, std::uint64_t key) {
    // Without a key no entry is kept, so nothing is compared, parked or replaced.
    if (key == 0) return _send(n, 0, 0);
    Shown& shown = (*shown_)[key];
    if (shown.waiting) {
        // Only the newest matters once the answer comes.
        shown.queued = shown.last == n ? std::nullopt : std::optional(n);
        return true;
    }
    // After a failed answer `last` is empty, so the same notification passes this test and is sent
    // again.
    if (shown.last == n) return true;
    return _send(n, key, shown.id);
}

void DesktopNotifier::forget(std::uint64_t key) {
    const auto it = shown_->find(key);
    if (it == shown_->end()) return;
    // An entry with an answer due is only marked, and the handler erases it later. Erased here, it
    // would take a parked notification with it, and that one would never be sent.
    if (it->second.waiting || it->second.queued) {
        it->second.forgotten = true;
    } else {
        shown_->erase(it);
    }
}

bool DesktopNotifier::_send(const Notification& n, std::uint64_t key, std::uint32_t replaces) {
    // Qt keeps its shared session connection for the life of the process,
    // also one that failed; a connection of our own can be made again.
    QDBusConnection bus(connection_name_);
    if (!bus.isConnected()) {
        // The name has to be freed first, because connectToBus returns an existing connection of
        // that name, even a dead one. It is freed again after a failure, so the next call starts
        // anew.
        QDBusConnection::disconnectFromBus(connection_name_);
        bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name_);
        if (!bus.isConnected()) {
            QDBusConnection::disconnectFromBus(connection_name_);
            return false;
        }
    }
    QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
    QVariantMap hints{{QStringLiteral("desktop-entry"), ICON}};
    if (!n.category.isEmpty()) hints.insert(QStringLiteral("category"), n.category);
    // Qt derives the D-Bus types from the C++ ones, and Notify expects the signature
    // susssasa{sv}i. So `replaces` must stay an unsigned 32-bit number, the actions a QStringList
    // and the hints a QVariantMap. A `replaces` of 0 asks for a new notification.
    call << QString::fromUtf8(APP_NAME.data(), static_cast<qsizetype>(APP_NAME.size()))  // app_name
         << replaces                                                                      // replaces_id
         << ICON << n.summary << n.body                                                  //
         << QStringList()                                                                 // actions
         << hints                                                                         //
         << -1;                                                                           // expire_timeout: the server's
    if (key == 0) {
        // Nothing will replace it: its id is not waited for.
        return bus.send(call);
    }
    // The window's thread goes on; the id arrives with the answer.
    Shown& shown = (*shown_)[key];
    shown.last = n;
    shown.waiting = true;
    // The watcher has no parent and deletes itself once the answer is in. The handler holds its
    // own references to the map and the flag, but only a bare `this`.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [this, key, map = shown_, alive = alive_](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         const auto it = map->find(key);
                         // This test must stay ahead of the _send call below, which uses `this`;
                         // the flag is false once the notifier is gone.
                         if (!*alive || it == map->end()) return;
                         Shown& s = it->second;
                         const QDBusPendingReply<std::uint32_t> reply = *w;
                         // Cleared before a parked notification goes out, because _send sets it
                         // again and the last test of this handler reads it.
                         s.waiting = false;
                         if (reply.isValid()) {
                             s.id = reply.value();
                         } else {
                             s.last.reset();  // not shown: the same one may be tried again
                         }
                         if (s.queued) {
                             // Taken out of the entry before sending, so that it does not still
                             // count as parked afterwards. If the last one was refused, `last` is
                             // empty and the parked one goes out even if equal to it.
                             const Notification next = std::move(*s.queued);
                             s.queued.reset();
                             if (!(s.last == next)) _send(next, key, s.id);
                         }
                         // If the parked one was just sent, `waiting` is true again and the entry
                         // stays until that answer arrives here; if that send failed, the entry
                         // goes now.
                         if (s.forgotten && !s.waiting && !s.queued) map->erase(key);
                     });
    return true;
}

}  // namespace drisk::window
