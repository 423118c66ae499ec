#pragma once
// The desktop's light/dark preference. Reads the environment, one helper
// program's output and one file; touches no widget and no shared state, so
// any thread may call it.
#include <filesystem>

namespace drisk::window {

// True when the desktop prefers a dark look. Asks, in order: the GNOME
// settings "color-scheme" (dark or light settles it), then "gtk-theme",
// then $GTK_THEME, then the ColorScheme= lines of ~/.config/kdeglobals;
// light when none says dark. Each gsettings query is bounded by 2 seconds,
// so the worst case is about 4 seconds.
bool system_prefers_dark();

// The kdeglobals rule on its own: a line beginning with exactly
// "ColorScheme=" that, lower-cased, contains "dark". A missing or unreadable
// file, or one that is not UTF-8, says nothing (false).
bool kdeglobals_prefers_dark(const std::filesystem::path& file);

}  // namespace drisk::window
