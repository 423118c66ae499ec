/*
 * Gives window tests a known starting state, a way to open and drive a window, and pixel and port
 * checks. The dialogs' recording state, the starter, the pretended tray and the configuration file
 * are shared between tests, so setup resets them before a window is built. A test usually takes a
 * configuration, opens it, acts by keys or clicks, then waits on the log, since the window's work
 * needs the event loop to run. The colour functions work on grabbed images and touch no window
 * state.
 */
#include "window_fixture.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace drisk::test {

void WindowTest::SetUp() {
    window::Dialogs::record_errors(true);
    window::Dialogs::clear_shown();
    window::Dialogs::set_starter({});
    // No tray unless a test asks for one, whatever the desktop running the
    // tests shows.
    window::pretend_tray_available(false);
    // A file that does not exist is no error here; removing a leftover one lets config_written()
    // tell whether this test caused a write.
    std::filesystem::remove(config_path());
}

void WindowTest::TearDown() {
    window::Dialogs::set_starter({});
    window::pretend_tray_available(false);
}

Settings WindowTest::settings(const std::string& theme) {
    Settings cfg = default_config();
    cfg["backup_dir"] = (dir / "backups").string();
    cfg["port"] = free_port();
    cfg["theme"] = theme;
    cfg["autostart"] = false;
    return cfg;
}

OpenWindow WindowTest::open(Settings cfg) {
    OpenWindow w(std::make_unique<window::ServerWindow>(std::move(cfg)));
    w->root->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w->root));
    return w;
}

bool WindowTest::config_written() { return std::filesystem::exists(config_path()); }

Settings WindowTest::config_file() { return Settings::parse(read_file(config_path())); }

QString WindowTest::log_text(const window::ServerWindowProbe& w) { return w.log_txt->toPlainText(); }

bool WindowTest::wait_for_log(const window::ServerWindowProbe& w, const QString& needle) {
    // qWaitFor keeps processing events while it waits, so the window can still add lines; after 10
    // seconds it returns false instead of hanging.
    return QTest::qWaitFor([&] { return log_text(w).contains(needle); }, 10000);
}

void WindowTest::type_into(QLineEdit* entry, const QString& text) {
    entry->selectAll();
    // Backspace deletes the selection through a real key event, so an empty `text` leaves the
    // entry empty.
    QTest::keyClick(entry, Qt::Key_Backspace);
    QTest::keyClicks(entry, text);
}

void WindowTest::let_poll_run() { QTest::qWait(2 * static_cast<int>(window::POLL_PERIOD.count()) + 50); }

QColor colour(std::string_view hex) { return QColor(QString::fromLatin1(hex.data(), static_cast<qsizetype>(hex.size()))); }

// RGB32 has no alpha, so pixels compare equal to the opaque colours made by colour().
QImage shot(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour is always on top, so argument order does not matter: white on black gives
    // 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

double best_contrast(const QImage& image, const QColor& background) {
    // 1 is the ratio of a colour to itself, and so the result for an empty image.
    double best = 1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) best = std::max(best, contrast(image.pixelColor(x, y), background));
    }
    return best;
}

bool has_colour(const QImage& image, const QColor& c) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == c) return true;
        }
    }
    return false;
}

bool port_is_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // As the server binds: a connection of a phone left in TIME_WAIT is not
    // a holder, only a socket still bound or listening is.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace drisk::test
