/*
 * Receives SIGINT on a detached thread, which either asks the current run to stop or ends the
 * process. The run's stop source and the cleanup sit in one State behind one mutex, set by the
 * caller's threads and read by the receiving one. install() has to come first, since later threads
 * inherit its blocked mask.
 */
#include "client/stop_signal.h"

#include "client/exit_status.h"
#include "service/thread_annotations.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace drisk::client {
namespace {

struct State {
    Mutex mu;  // held while one Ctrl+C is handled
    std::optional<std::stop_source> run GUARDED_BY(mu);
    std::function<void()> cleanup GUARDED_BY(mu);
};

// Never destroyed: the receiving thread uses it until the process ends.
State& state() {
    static State* s = new State;
    return *s;
}

void receive(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        State& s = state();
        MutexLock lk(s.mu);
        if (s.run && !s.run->stop_requested()) {
            // request_stop() runs the stop callbacks with mu held, so run_ends() waits for them.
            s.run->request_stop();
            continue;
        }
        if (s.cleanup) s.cleanup();
        std::fflush(stdout);
        std::fputs("drisk-send: stopped by Ctrl+C.\n", stderr);
        std::fflush(stderr);
        // _Exit runs no destructors or atexit handlers and need not flush, hence the two flushes
        // above.
        std::_Exit(EXIT_INTERRUPTED);
    }
}

}  // namespace

void StopSignal::install() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(receive, set).detach();
}

void StopSignal::run_begins(std::stop_source source) {
    State& s = state();
    MutexLock lk(s.mu);
    s.run = std::move(source);
}

void StopSignal::run_ends() {
    State& s = state();
    MutexLock lk(s.mu);
    s.run.reset();
}

void StopSignal::set_cleanup(std::function<void()> cleanup) {
    State& s = state();
    MutexLock lk(s.mu);
    s.cleanup = std::move(cleanup);
}

}  // namespace drisk::client
