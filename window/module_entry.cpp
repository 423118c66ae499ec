// The window module's one exported symbol. The program opens this module at
// run time, so the program itself never links Qt and its console mode works
// where Qt is not installed.
#include "window/server_window.h"
#include "control/window_module.h"

#include <QApplication>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

QtMessageHandler qt_default_handler = nullptr;

// Qt ends the process with abort() on a fatal message, which is what happens
// when a display variable is set but no display answers. Print the toolkit's
// text and end with status 1 instead; there is no fall-back to the console.
void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        const QByteArray text = message.toLocal8Bit();
        std::fprintf(stderr, "%s\n", text.constData());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    if (qt_default_handler != nullptr) qt_default_handler(type, context, message);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int drisk_window_run(drisk::Settings* cfg, int argc, char** argv) {
    // One window per user: a second start brings the first to the front and
    // ends here, before it reaches the display.
    drisk::window::WindowStart start = drisk::window::find_window_start(true);
    if (start.other_window_shown) {
        std::printf("Drisk Server's window is already open; it was brought to the front.\n");
        return 0;
    }
    qt_default_handler = qInstallMessageHandler(message_handler);
    // QApplication keeps a reference to the count for its whole life.
    static int qt_argc = 0;
    qt_argc = argc;
    QApplication::setApplicationName(drisk::window::APP_TITLE);
    QGuiApplication::setDesktopFileName(QStringLiteral("drisk-server"));
    QApplication app(qt_argc, argv);
    // One style everywhere, so that the colours map onto widgets the same
    // way on every desktop.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    {
        // The program has checked its options; --tray comes from the login
        // entry that the window itself writes.
        bool start_hidden = false;
        for (int i = 1; i < argc; ++i) start_hidden = start_hidden || std::strcmp(argv[i], drisk::window::TRAY_OPTION) == 0;
        drisk::window::ServerWindow window(std::move(*cfg), start_hidden, std::move(start));
        window.run();
    }
    return 0;
}
