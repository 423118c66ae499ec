#pragma once
// The system calls that writing and setting aside the settings file make,
// gathered in one place so that tests can watch their order (the file's sync
// before the rename, the folder's sync after it) or make one of them fail.
// The program itself never replaces them.
#include <sys/types.h>

#include <functional>

namespace drisk {

struct SettingsFileCalls {
    std::function<int(const char* path, int flags, mode_t mode)> open;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<ssize_t(int fd, const void* data, size_t size)> write;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> close;
    std::function<int(const char* from, const char* to)> rename;
    // Like rename, but fails with EEXIST instead of replacing `to`.
    std::function<int(const char* from, const char* to)> rename_noreplace;
};

// The operating system's own calls.
SettingsFileCalls real_settings_file_calls();

// The calls in use (the real ones unless a test swapped some).
SettingsFileCalls& settings_file_calls();

}  // namespace drisk
