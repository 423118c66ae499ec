#pragma once
// What drisk-send shows while it works. On a terminal: one progress line
// (files, bytes, rate, estimated time left) redrawn in place, with problems
// printed above it. Elsewhere: one line per file sent or failed. Quiet: none.
//
// Every method may be called from any upload thread; output is serialised.
#include "service/thread_annotations.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace drisk::client {

enum class Outcome { stored_new, changed, same, failed };

class Progress {
public:
    enum class Mode { bar, lines, quiet };

    Progress(Mode mode, std::FILE* out);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The two phases: finding files and asking which ones the server needs,
    // then sending those.
    void found(std::int64_t files);
    void checked(std::int64_t files);
    void begin_upload(std::int64_t files, std::int64_t bytes);

    void sent_bytes(std::int64_t n);  // called per chunk, for the rate
    void file_done(const std::string& device_path, Outcome outcome);  // the path shown escaped

    // A message for the person (a problem with one file, a warning), one
    // line: controls in it (from file names, from the server) are escaped.
    void message(const std::string& text);

    // Clears the progress line; later output starts on a clean line.
    void finish();

    Mode mode() const { return mode_; }

private:
    void ticker() EXCLUDES(mu_);
    void draw_locked() REQUIRES(mu_);
    void clear_locked() REQUIRES(mu_);
    std::string status_line(std::size_t width) const REQUIRES(mu_);

    const Mode mode_;
    std::FILE* const out_;  // written only under mu_
    mutable Mutex mu_;
    std::condition_variable_any wake_;
    bool stop_ GUARDED_BY(mu_) = false;
    bool uploading_ GUARDED_BY(mu_) = false;
    bool drawn_ GUARDED_BY(mu_) = false;  // a progress line is on screen
    std::thread thread_;

    std::atomic<std::int64_t> check_total_{0};
    std::atomic<std::int64_t> check_done_{0};
    std::atomic<std::int64_t> files_total_{0};
    std::atomic<std::int64_t> files_done_{0};
    std::atomic<std::int64_t> bytes_total_{0};
    std::atomic<std::int64_t> bytes_done_{0};
    std::chrono::steady_clock::time_point upload_start_ GUARDED_BY(mu_){};
};

}  // namespace drisk::client
