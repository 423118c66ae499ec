// The window tests run the real window under Qt's offscreen platform. The
// process's environment is fixed here, before any thread exists: the theme
// watcher of every window reads it from its own thread, and the settings
// folder is worked out once per process.
#include "test_support.h"
#include "window_test_env.h"

#include <QApplication>
#include <QStyleFactory>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRISK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DRISK_ASAN 1
#endif
#if defined(DRISK_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace drisk::test {

const WindowTestEnv* window_test_env = nullptr;

}  // namespace drisk::test

int main(int argc, char** argv) {
    using namespace drisk::test;
    ::testing::InitGoogleTest(&argc, argv);

    // Removed just before the end, below.
    auto* root = new TempDir();
    static WindowTestEnv env{root->path() / "config", root->path() / "home",  root->path() / "bin",
                             root->path() / "xdg-open.log", root->path() / "state", root->path() / "session-bus",
                             root->path() / "run"};
    window_test_env = &env;
    std::filesystem::create_directories(env.home);
    // A stand-in for xdg-open that notes its arguments.
    write_file(env.bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + env.xdg_open_log.string() + "'\n");
    ::chmod((env.bin / "xdg-open").c_str(), 0755);

    ::setenv("XDG_CONFIG_HOME", env.config.c_str(), 1);
    ::setenv("HOME", env.home.c_str(), 1);
    ::setenv("XDG_STATE_HOME", env.state.c_str(), 1);
    // Every window offers a control socket or attaches to one: never the
    // user's own.
    ::setenv("XDG_RUNTIME_DIR", env.runtime.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + env.session_bus.string()).c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (env.bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    int status = 1;
    {
        QApplication app(argc, argv);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        status = RUN_ALL_TESTS();
    }
#if defined(DRISK_ASAN)
    // _Exit skips the leak check that would run at exit; run it here.
    if (__lsan_do_recoverable_leak_check() != 0 && status == 0) status = 1;
#endif
    // Every window left a theme watcher behind that never ends, like in the
    // program; end the way the program does, without static destructors
    // running under those threads.
    delete root;
    std::fflush(nullptr);
    std::_Exit(status);
}
