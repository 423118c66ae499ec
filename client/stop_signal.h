#pragma once
// Ctrl+C (SIGINT) for drisk-send, received by a thread of its own.
//
// While a backup runs, the first Ctrl+C requests a stop on the run's
// std::stop_source (the run then ends after the files in flight) and the
// second ends the program at once. Outside a run, the first ends it at once.
// Ending at once runs the cleanup that is set (clear the progress line, give
// the terminal its echo back), says so on standard error and exits with
// status 130.
#include <functional>
#include <stop_token>

namespace drisk::client {

class StopSignal {
public:
    // Blocks SIGINT in the calling thread and starts the receiving thread.
    // Call it first thing in main, before any other thread exists: threads
    // inherit the mask, so only the receiving thread ever sees SIGINT.
    static void install();

    // Between these two, the first Ctrl+C requests a stop on `source`; its
    // stop callbacks run on the receiving thread.
    static void run_begins(std::stop_source source);
    static void run_ends();

    // Runs just before the program ends at once. One at a time; an empty
    // function removes it. Setting it waits while a cleanup runs, so what it
    // refers to may be destroyed once it has been removed.
    static void set_cleanup(std::function<void()> cleanup);
};

// Sets a cleanup for the life of this object.
class ScopedCleanup {
public:
    explicit ScopedCleanup(std::function<void()> cleanup) { StopSignal::set_cleanup(std::move(cleanup)); }
    ~ScopedCleanup() { StopSignal::set_cleanup({}); }
    ScopedCleanup(const ScopedCleanup&) = delete;
    ScopedCleanup& operator=(const ScopedCleanup&) = delete;
};

}  // namespace drisk::client
