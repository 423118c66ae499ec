#pragma once
// drisk-send's exit statuses, for scripts (its --help and manual page list
// them).
namespace drisk::client {

inline constexpr int EXIT_ALL_STORED = 0;    // every file is on the server
inline constexpr int EXIT_SOME_FAILED = 1;   // some files were not stored (listed)
inline constexpr int EXIT_USAGE = 2;         // bad options or folders; nothing was sent
inline constexpr int EXIT_REFUSED = 3;       // the server refused the code or the device name
inline constexpr int EXIT_UNREACHABLE = 4;   // no server could be reached (or found)
inline constexpr int EXIT_INTERRUPTED = 130;  // Ctrl+C, as a shell reports SIGINT

}  // namespace drisk::client
