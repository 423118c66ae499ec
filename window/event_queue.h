#pragma once
// The one object that the window shares with other threads: log lines from
// the service's threads and desktop-preference samples from the theme
// watcher go in; only the window's poll cycle takes them out.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace drisk::window {

struct LogEvent {
    std::string kind;
    std::string message;
};

struct ThemeEvent {
    bool dark = false;
};

using Event = std::variant<LogEvent, ThemeEvent>;

// First in, first out, unbounded. Every method is safe from any thread.
class EventQueue {
public:
    void push(Event event);
    // The oldest event, or nullopt at once when there is none.
    std::optional<Event> try_pop();

private:
    std::mutex mu_;
    std::deque<Event> events_;  // guarded by mu_
};

}  // namespace drisk::window
