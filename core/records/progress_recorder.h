#pragma once
// Writes a server's backups under way into the phone records while they
// run (see record_progress), so that a crash or a kill leaves each one's
// start and its figures so far for the next start to record as ended early.
//
// Threads: one of its own, from construction until destruction; it holds
// the server only weakly and ends with it.
#include "service/backup_server.h"
#include "service/env.h"
#include "service/log_sink.h"
#include "service/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <thread>

namespace drisk {

// How often the figures of backups under way are written down at most: a
// new backup is written at the first look after it began.
inline constexpr std::chrono::milliseconds PROGRESS_RECORD_EVERY{1000};

class ProgressRecorder {
public:
    // Its clocks and waits are `env`'s, which must outlive it.
    ProgressRecorder(std::weak_ptr<BackupServer> server, LogSink log,
                     std::chrono::milliseconds every = PROGRESS_RECORD_EVERY, Env& env = Env::system());
    ~ProgressRecorder();
    ProgressRecorder(const ProgressRecorder&) = delete;
    ProgressRecorder& operator=(const ProgressRecorder&) = delete;

private:
    void _run(std::weak_ptr<BackupServer> server, std::chrono::milliseconds every) EXCLUDES(mu_);

    const LogSink log_;
    Env& env_;
    Mutex mu_;
    std::condition_variable_any wake_;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::thread thread_;
};

}  // namespace drisk
