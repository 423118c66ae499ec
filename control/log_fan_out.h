#pragma once
// One log, many readers: the front end's own sink (terminal or window), the
// last lines kept for a face that attaches later, and each attached face.
#include "service/log_sink.h"

#include "service/thread_annotations.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace drisk {

struct LogEntry {
    std::int64_t time = 0;  // seconds since 1970
    std::string kind;       // "info", "ok", "warn", "bad", "file", "damage" (see log_sink.h)
    std::string text;
};

// Shared (make_shared): work that outlives a request holds it weakly.
class LogFanOut : public std::enable_shared_from_this<LogFanOut> {
public:
    // Keeps the last `keep` lines; every line then goes on to `downstream`
    // (the terminal, the window's queue), outside the fan-out's lock.
    explicit LogFanOut(std::size_t keep, LogSink downstream = {});
    LogFanOut(const LogFanOut&) = delete;
    LogFanOut& operator=(const LogFanOut&) = delete;

    // Keeps the line, hands it to every listener and then to downstream.
    // Safe from any thread.
    void add(const std::string& kind, const std::string& text);

    // A listener gets the kept lines first, then every new line, in order and
    // without a gap. It is called under the fan-out's lock, from whichever
    // thread logs: it must be quick, must not block and must not log.
    using Listener = std::function<void(const LogEntry&)>;
    std::uint64_t subscribe(Listener listener);
    void unsubscribe(std::uint64_t id);

    std::vector<LogEntry> recent() const;

private:
    const std::size_t keep_;
    const LogSink downstream_;
    mutable Mutex mu_;
    std::deque<LogEntry> recent_ GUARDED_BY(mu_);
    std::map<std::uint64_t, Listener> listeners_ GUARDED_BY(mu_);
    std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
};

// A sink that gives each line to `fan`. It holds the fan-out, so service
// threads that outlive the front end may still log.
LogSink fan_out_sink(std::shared_ptr<LogFanOut> fan);

}  // namespace drisk
