/*
 * Reads and changes how the server starts at login: through a desktop file in the autostart
 * folder, through a systemd user unit, or through neither. read_login_state combines the file's
 * existence with what systemctl reports. set_login_start takes that state first, then writes or
 * removes the file, and turns the unit on or off only where the choice calls for it. Calls to
 * systemctl block the caller, and a change that fails throws std::runtime_error.
 */
#include "window/desktop/login_start.h"

#include "service/user_paths.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace drisk::window {
namespace {

namespace fs = std::filesystem;

constexpr int SYSTEMCTL_TIMEOUT_MS = 5000;

// A status of -1 stands for no normal exit: not started, out of time or crashed. `started` tells
// the first of these apart, so that service() can word its error accordingly.
struct Ran {
    bool started = false;
    int status = -1;
    std::string out;
    std::string err;
};

Ran systemctl(const QStringList& args) {
    QProcess p;
    p.setProgram(QStringLiteral("systemctl"));
    p.setArguments(QStringList{QStringLiteral("--user")} + args);
    p.start();
    Ran r;
    if (!p.waitForStarted(SYSTEMCTL_TIMEOUT_MS)) return r;
    r.started = true;
    if (!p.waitForFinished(SYSTEMCTL_TIMEOUT_MS)) {
        // After a time-out `out` and `err` stay empty, so callers see a started program without an
        // answer. The limits add up to about 11 s at worst: 5 to start, 5 to finish and 1 after
        // the kill.
        p.kill();
        p.waitForFinished(1000);
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // Trimming matters, as the output ends in a newline and is compared with whole words such as
    // "enabled".
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed().toStdString();
    r.err = QString::fromLocal8Bit(p.readAllStandardError()).trimmed().toStdString();
    return r;
}

void service(bool enable) {
    const Ran r = systemctl({enable ? QStringLiteral("enable") : QStringLiteral("disable"), QString::fromLatin1(USER_UNIT)});
    if (!r.started) throw std::runtime_error("systemctl is not available to change the user service.");
    if (r.status != 0)
        throw std::runtime_error("systemctl could not " + std::string(enable ? "enable" : "disable") +
                                 " the user service" + (r.err.empty() ? "." : ": " + r.err));
}

}  // namespace

fs::path autostart_entry_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME counts as unset. With /tmp/conf the entry is
    // /tmp/conf/autostart/drisk-server.desktop, otherwise it lies under ~/.config.
    const fs::path base = xdg != nullptr && *xdg != '\0' ? fs::path(xdg) : home_dir() / ".config";
    return base / "autostart" / "drisk-server.desktop";
}

LoginState read_login_state() {
    LoginState s;
    std::error_code ec;
    // With an error code, a folder that cannot be looked into counts as no entry instead of
    // throwing.
    const bool entry = fs::exists(autostart_entry_path(), ec);
    // "enabled", "disabled", "static"...: the unit is there; nothing or
    // "not-found": it is not (or there is no systemd).
    const Ran r = systemctl({QStringLiteral("is-enabled"), QString::fromLatin1(USER_UNIT)});
    // The exit status is left out on purpose of this test: is-enabled also ends with a failure
    // status for a disabled unit, which is installed all the same.
    s.service_installed = r.started && !r.out.empty() && r.out != "not-found";
    if (entry) {
        s.chosen = LoginStart::tray;
    } else if (r.out == "enabled") {
        s.chosen = LoginStart::service;
    }
    return s;
}

std::string desktop_exec_quoted(const std::string& program) {
    // Inside double quotes, these four are escaped with a backslash; and a
    // backslash in a desktop file's string value is itself escaped.
    std::string out = "\"";
    for (char c : program) {
        // One backslash becomes four: reading the string value halves them to two, and reading the
        // quoted argument leaves one.
        if (c == '\\') {
            out += "\\\\\\\\";
            continue;
        }
        if (c == '"' || c == '`' || c == '$') out += "\\\\";
        // A single percent sign would start a field code in an Exec line, so "/opt/a$b 5%" becomes
        // "/opt/a\\$b 5%%", quotes included.
        if (c == '%') {
            out += "%%";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

void set_login_start(LoginStart choice, const fs::path& program) {
    // Read before the file is touched: once the new entry exists, the state would read as tray and
    // an enabled unit would no longer be noticed below.
    const LoginState now = read_login_state();
    const fs::path entry = autostart_entry_path();
    if (choice == LoginStart::tray) {
        std::error_code ec;
        fs::create_directories(entry.parent_path(), ec);
        // Written beside its target, so the rename stays within one folder and replaces the old
        // entry in one step; a half-written entry never stands under the final name.
        const fs::path tmp = entry.string() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << "[Desktop Entry]\n"
                   "Type=Application\n"
                   "Name=Drisk Server\n"
                   "Comment=Receive folder backups from phones on the local network\n"
                   "Exec="
                << desktop_exec_quoted(program.string()) << " " << TRAY_OPTION
                << "\n"
                   "Icon=drisk-server\n"
                   "Terminal=false\n"
                   "X-GNOME-Autostart-enabled=true\n";
            // Buffered text may fail only when it is written out, so the stream is flushed before
            // it is tested.
            out.flush();
            if (!out) throw std::runtime_error("Could not write " + tmp.string() + ".");
        }
        fs::rename(tmp, entry, ec);
        if (ec) throw std::runtime_error("Could not write " + entry.string() + ": " + ec.message() + ".");
    } else {
        std::error_code ec;
        // Removing an entry that does not exist is no error, so this choice can be made
        // repeatedly.
        fs::remove(entry, ec);
        if (ec) throw std::runtime_error("Could not remove " + entry.string() + ": " + ec.message() + ".");
    }
    if (choice == LoginStart::service && now.chosen != LoginStart::service) service(true);
    if (choice != LoginStart::service && now.chosen == LoginStart::service) service(false);
}

}  // namespace drisk::window
