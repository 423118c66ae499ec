#pragma once
#include <filesystem>

namespace drisk::test {

// Folders that main() of the window tests set up before any window exists.
struct WindowTestEnv {
    std::filesystem::path config;        // XDG_CONFIG_HOME
    std::filesystem::path home;          // HOME
    std::filesystem::path bin;           // first on PATH: the stand-in xdg-open
    std::filesystem::path xdg_open_log;  // its arguments, one per line
    std::filesystem::path state;         // XDG_STATE_HOME: remembered folders, phone records
    // DBUS_SESSION_BUS_ADDRESS names this socket. No bus listens there unless
    // a test starts one, so no test reaches the desktop's own session bus.
    std::filesystem::path session_bus;
    // XDG_RUNTIME_DIR: the control socket of this process's windows and of
    // the services that tests start.
    std::filesystem::path runtime;
};

extern const WindowTestEnv* window_test_env;

}  // namespace drisk::test
