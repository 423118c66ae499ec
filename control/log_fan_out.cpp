/*
 * Passes each log line to the attached listeners and then downstream, and keeps a bounded tail
 * that a new listener gets first.
 */
#include "control/log_fan_out.h"

#include <ctime>
#include <utility>

namespace drisk {

LogFanOut::LogFanOut(std::size_t keep, LogSink downstream) : keep_(keep), downstream_(std::move(downstream)) {}

LogSink fan_out_sink(std::shared_ptr<LogFanOut> fan) {
    return [fan = std::move(fan)](const std::string& kind, const std::string& text) { fan->add(kind, text); };
}

void LogFanOut::add(const std::string& kind, const std::string& text) {
    LogEntry e{static_cast<std::int64_t>(std::time(nullptr)), kind, text};
    {
        MutexLock lk(mu_);
        for (const auto& [id, listener] : listeners_) listener(e);
        if (keep_ > 0) {
            // With keep_ at 3 and three lines held, the oldest goes before the fourth comes in;
            // moving `e` is fine, as the listeners have already read it.
            if (recent_.size() == keep_) recent_.pop_front();
            recent_.push_back(std::move(e));
        }
    }
    if (downstream_) downstream_(kind, text);
}

std::uint64_t LogFanOut::subscribe(Listener listener) {
    MutexLock lk(mu_);
    // Replay and registration share one lock, so no add() falls between them to be missed or
    // repeated.
    for (const auto& e : recent_) listener(e);
    const std::uint64_t id = next_id_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void LogFanOut::unsubscribe(std::uint64_t id) {
    MutexLock lk(mu_);
    listeners_.erase(id);
}

std::vector<LogEntry> LogFanOut::recent() const {
    MutexLock lk(mu_);
    return {recent_.begin(), recent_.end()};
}

}  // namespace drisk
