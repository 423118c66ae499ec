#pragma once
// What the tray icon shows, worked out from the feed without widgets:
// idle, receiving (a phone sent a file in the last few seconds and its
// session has not ended), a warning (a phone is overdue or the disk needs
// attention: it lasts while that is so, seen or not), or a problem (a `bad`
// line that the user has not seen yet: the window was not shown since).
#include <chrono>
#include <optional>
#include <string>

namespace drisk::window {

enum class TrayLook { idle, receiving, warning, problem };

class TrayState {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds RECEIVING_HOLD{10};

    void file_line(Clock::time_point now) { last_file_ = now; }
    void session_ended() { last_file_.reset(); }
    void bad_line(std::string text) { problem_ = std::move(text); }
    // The window was shown, or the server started: the problem is seen.
    void seen() { problem_.clear(); }
    // What needs attention now (the first overdue phone or the disk), or
    // empty when every phone is safe.
    void attention(std::string text) { attention_ = std::move(text); }

    TrayLook look(Clock::time_point now) const {
        if (!problem_.empty()) return TrayLook::problem;
        if (!attention_.empty()) return TrayLook::warning;
        if (last_file_ && now - *last_file_ < RECEIVING_HOLD) return TrayLook::receiving;
        return TrayLook::idle;
    }
    const std::string& problem() const { return problem_; }
    const std::string& attention() const { return attention_; }

private:
    std::string attention_;
    std::optional<Clock::time_point> last_file_;
    std::string problem_;
};

}  // namespace drisk::window
