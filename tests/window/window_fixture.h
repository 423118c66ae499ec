#pragma once
// A real ServerWindow under the offscreen platform, with its settings in the
// test process's own configuration folder and its dialogs answered by the
// test.
#include "dialogs.h"
#include "palettes.h"
#include "server_window.h"
#include "settings.h"
#include "test_support.h"

#include <QImage>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace drisk::test {

class WindowTest : public ::testing::Test {
protected:
    TempDir dir;

    void SetUp() override;
    void TearDown() override;

    // Defaults with a temporary backup folder, a free port, no autostart.
    Settings settings(const std::string& theme = "light");
    // Constructs the window and shows it.
    std::unique_ptr<window::ServerWindow> open(Settings cfg);

    static bool config_written();
    static Settings config_file();
    static QString log_text(const window::ServerWindow& w);
    // Waits (bounded) until the activity log shows `needle`.
    static bool wait_for_log(const window::ServerWindow& w, const QString& needle);
    // Lets at least one poll cycle run.
    static void let_poll_run();
};

QColor colour(std::string_view hex);
QImage shot(QWidget* w);
bool has_colour(const QImage& image, const QColor& c);

}  // namespace drisk::test
