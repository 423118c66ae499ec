#pragma once
// What starts at login: nothing, the window hidden in the tray (an XDG
// autostart entry), or the user service (the systemd user unit that the
// package ships). The two are exclusive: choosing one undoes the other.
// Runs on the window's thread; systemctl is given at most 5 seconds.
#include <filesystem>
#include <string>

namespace drisk::window {

enum class LoginStart { nothing, tray, service };

inline constexpr const char* USER_UNIT = "drisk-server.service";
inline constexpr const char* TRAY_OPTION = "--tray";

// $XDG_CONFIG_HOME/autostart/drisk-server.desktop, or ~/.config/autostart/.
std::filesystem::path autostart_entry_path();

struct LoginState {
    LoginStart chosen = LoginStart::nothing;
    bool service_installed = false;  // systemctl knows the user unit
};

// The autostart entry first (it is ours alone), then the unit's state.
LoginState read_login_state();

// Writes or removes the autostart entry (starting `program` with --tray) and
// enables or disables the user unit. Throws std::runtime_error with a text
// for the user when the entry cannot be written or systemctl fails.
void set_login_start(LoginStart choice, const std::filesystem::path& program);

// `program` quoted for a desktop entry's Exec key.
std::string desktop_exec_quoted(const std::string& program);

}  // namespace drisk::window
