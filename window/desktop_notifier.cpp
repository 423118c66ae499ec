#include "desktop_notifier.h"

#include "byte_text.h"
#include "log_text.h"
#include "protocol.h"

#include <QDBusConnection>
#include <QDBusMessage>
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

Notification session_notification(const SessionReport& report) {
    // Controls and direction overrides in a phone's name are shown as
    // escapes, as in the log, so the name cannot forge the rest of the line.
    const QString device = q(log_text(report.device));
    const Stats& s = report.stats;
    if (report.completed) {
        return {QStringLiteral("%1: backup done \u2014 %2 new, %3 changed").arg(device).arg(s.new_files).arg(s.changed),
                QStringLiteral("%1 identical, %2 failed, %3 received (%4 files checked).")
                    .arg(s.same)
                    .arg(s.errors)
                    .arg(q(byte_count_text(s.bytes)))
                    .arg(s.checked),
                QStringLiteral("transfer.complete")};
    }
    const std::int64_t saved = s.new_files + s.changed;
    return {QStringLiteral("%1: connection ended early \u2014 %2 %3 saved")
                .arg(device)
                .arg(saved)
                .arg(saved == 1 ? QStringLiteral("file") : QStringLiteral("files")),
            QStringLiteral("The next backup continues from there."), QStringLiteral("transfer.error")};
}

DesktopNotifier::DesktopNotifier() {
    static std::atomic<int> count{0};
    connection_name_ = QStringLiteral("drisk-notifications-%1").arg(++count);
}

DesktopNotifier::~DesktopNotifier() { QDBusConnection::disconnectFromBus(connection_name_); }

bool DesktopNotifier::notify(const Notification& n) {
    // Qt keeps its shared session connection for the life of the process,
    // also one that failed; a connection of our own can be made again.
    QDBusConnection bus(connection_name_);
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(connection_name_);
        bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name_);
        if (!bus.isConnected()) {
            QDBusConnection::disconnectFromBus(connection_name_);
            return false;
        }
    }
    QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), ICON},
        {QStringLiteral("category"), n.category},
    };
    call << QString::fromUtf8(APP_NAME.data(), static_cast<qsizetype>(APP_NAME.size()))  // app_name
         << 0u                                                                            // replaces_id
         << ICON << n.summary << n.body                                                  //
         << QStringList()                                                                 // actions
         << hints                                                                         //
         << -1;                                                                           // expire_timeout: the server's
    // No waiting for the notification's id: the window's thread goes on.
    return bus.send(call);
}

}  // namespace drisk::window
