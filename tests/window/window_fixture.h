#pragma once
// A real ServerWindow under the offscreen platform, with its settings in the
// test process's own configuration folder and its dialogs answered by the
// test.
#include "window/dialogs/dialogs.h"
#include "window/look/palettes.h"
#include "window/server_window.h"
#include "core/settings/settings.h"
#include "test_support.h"
#include "window_probe.h"

#include <QImage>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace drisk::test {

// A shown window and its probe, owned together; `w->x` reaches the
// window's own x.
class OpenWindow {
public:
    explicit OpenWindow(std::unique_ptr<window::ServerWindow> w)
        : window_(std::move(w)), probe_(std::make_unique<window::ServerWindowProbe>(*window_)) {}
    window::ServerWindowProbe* operator->() const { return probe_.get(); }
    window::ServerWindowProbe& operator*() const { return *probe_; }

private:
    std::unique_ptr<window::ServerWindow> window_;
    std::unique_ptr<window::ServerWindowProbe> probe_;
};

class WindowTest : public ::testing::Test {
protected:
    TempDir dir;

    void SetUp() override;
    void TearDown() override;

    // Defaults with a temporary backup folder, a free port, no autostart.
    Settings settings(const std::string& theme = "light");
    // Constructs the window and shows it.
    OpenWindow open(Settings cfg);

    static bool config_written();
    static Settings config_file();
    static QString log_text(const window::ServerWindowProbe& w);
    // Waits (bounded) until the activity log shows `needle`.
    static bool wait_for_log(const window::ServerWindowProbe& w, const QString& needle);
    // Lets at least one poll cycle run.
    static void let_poll_run();
    // Replaces the entry's text with `text` as the user does: key by key.
    static void type_into(QLineEdit* entry, const QString& text);
};

QColor colour(std::string_view hex);
QImage shot(QWidget* w);
bool has_colour(const QImage& image, const QColor& c);
// WCAG contrast ratio of two colours (1 to 21).
double contrast(const QColor& a, const QColor& b);
// The most that any pixel of `image` stands out from `background`.
double best_contrast(const QImage& image, const QColor& background);
// True when nothing listens on the TCP port (it can be bound).
bool port_is_free(int port);

}  // namespace drisk::test
