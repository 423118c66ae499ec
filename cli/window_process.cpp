#include "cli/window_process.h"

#include "service/store/backup_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

namespace drisk {
namespace {

constexpr int FORWARDED[] = {SIGINT, SIGTERM, SIGHUP};

// The child's status for a failure that it has already explained; the
// parent turns it into status 1 without the display hint.
constexpr int CHILD_REPORTED_FAILURE = 70;

volatile sig_atomic_t window_pid = 0;

void forward(int sig) {
    const pid_t pid = window_pid;
    if (pid > 0) ::kill(pid, sig);
}

std::string display_names() {
    std::string names;
    for (const char* var : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* v = std::getenv(var);
        if (v == nullptr || *v == '\0') continue;
        names += (names.empty() ? "" : ", ") + std::string(var) + "=" + v;
    }
    return names;
}

}  // namespace

std::string no_window_hint() {
    return "The window could not be opened (" + display_names() +
           "). To run the server in this terminal instead, start it with: drisk-server --headless";
}

int run_window_process(WindowEntry entry, Settings& cfg, int argc, char** argv) {
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        // No second process: the window runs here, without the hint.
        return entry(&cfg, argc, argv);
    }
    if (pid == 0) {
        int status = CHILD_REPORTED_FAILURE;
        try {
            status = entry(&cfg, argc, argv);
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
        }
        // The window's server wrote here: uploads still in flight will never
        // be placed.
        BackupStore::discard_all_temporary_files();
        std::fflush(nullptr);
        std::_Exit(status);
    }

    window_pid = pid;
    struct sigaction on_stop {};
    on_stop.sa_handler = forward;
    sigemptyset(&on_stop.sa_mask);
    on_stop.sa_flags = SA_RESTART;
    for (int sig : FORWARDED) ::sigaction(sig, &on_stop, nullptr);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    window_pid = 0;

    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        for (int s : FORWARDED) {
            if (s != sig) continue;
            std::fflush(nullptr);
            ::signal(sig, SIG_DFL);
            ::raise(sig);
        }
        return 128 + sig;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (code == CHILD_REPORTED_FAILURE) return 1;
    if (code == 1) std::cerr << no_window_hint() << std::endl;
    return code;
}

}  // namespace drisk
