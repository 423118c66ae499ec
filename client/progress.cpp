/*
 * Shows a backup's progress on one stream in one of three styles, fed by counters that upload
 * threads raise. In bar mode a ticker thread redraws the status line under mu_, while a message
 * erases the line, prints and redraws under the same lock. The counters are atomics, so counting
 * sent bytes does not wait for terminal output. begin_upload switches the line from the search
 * phase to the upload phase, and finish ends all drawing and then joins the ticker.
 */
#include "client/progress.h"

#include "service/count_text.h"
#include "service/log_text.h"
#include "client/send_text.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace drisk::client {
namespace {

constexpr auto REDRAW = std::chrono::milliseconds(200);

// Falls back to 80 columns when the stream is no terminal or reports fewer than 20.
std::size_t terminal_width(std::FILE* out) {
    winsize ws{};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
    return 80;
}

}  // namespace

Progress::Progress(Mode mode, std::FILE* out) : mode_(mode), out_(out) {
    if (mode_ == Mode::bar) thread_ = std::thread([this] { ticker(); });
}

Progress::~Progress() { finish(); }

void Progress::found(std::int64_t files) { check_total_ += files; }

void Progress::checked(std::int64_t files) { check_done_ += files; }

void Progress::begin_upload(std::int64_t files, std::int64_t bytes) {
    files_total_ = files;
    bytes_total_ = bytes;
    // The totals are stored before uploading_ is set under the lock, so a redraw that sees the
    // upload phase also sees its totals.
    MutexLock lk(mu_);
    uploading_ = true;
    upload_start_ = std::chrono::steady_clock::now();
}

void Progress::sent_bytes(std::int64_t n) { bytes_done_ += n; }

void Progress::file_done(const std::string& device_path, Outcome outcome) {
    // Failed files count too, as otherwise the estimate would not reach its end.
    ++files_done_;
    if (mode_ != Mode::lines || outcome == Outcome::failed) return;  // failures come as messages
    const char* mark = outcome == Outcome::stored_new ? "+" : outcome == Outcome::changed ? "~" : "=";
    MutexLock lk(mu_);
    fmt::print(out_, "{} {}\n", mark, log_text(device_path));
    std::fflush(out_);
}

void Progress::message(const std::string& text) {
    if (mode_ == Mode::quiet) return;
    MutexLock lk(mu_);
    clear_locked();
    fmt::print(out_, "{}\n", log_text(text));
    if (mode_ == Mode::bar) draw_locked();
    std::fflush(out_);
}

void Progress::finish() {
    {
        MutexLock lk(mu_);
        if (stop_) return;
        stop_ = true;
        clear_locked();
        std::fflush(out_);
    }
    wake_.notify_all();
    // Joined outside the lock: the ticker must take mu_ again to leave its wait and see stop_.
    if (thread_.joinable()) thread_.join();
}

void Progress::ticker() {
    MutexLock lk(mu_);
    while (!stop_) {
        draw_locked();
        std::fflush(out_);
        // The wait releases mu_, so other threads can print between redraws.
        wake_.wait_for(mu_, REDRAW);
    }
}

void Progress::clear_locked() {
    if (!drawn_) return;
    std::fputs("\r\033[K", out_);
    drawn_ = false;
}

void Progress::draw_locked() {
    if (mode_ != Mode::bar || stop_) return;
    // One column stays free so that the cursor does not wrap to a new row, where the erase
    // sequence would miss the old one.
    const std::string line = status_line(terminal_width(out_) - 1);
    std::fputs("\r\033[K", out_);
    std::fputs(line.c_str(), out_);
    drawn_ = true;
}

std::string Progress::status_line(std::size_t width) const {
    if (!uploading_) {
        return fmt::format("{} files found, {} checked with the server", check_total_.load(), check_done_.load())
            .substr(0, width);
    }
    const std::int64_t files = files_done_;
    const std::int64_t files_total = std::max<std::int64_t>(files_total_, 1);
    const std::int64_t bytes = bytes_done_;
    const std::int64_t bytes_total = bytes_total_;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - upload_start_).count();
    // Both bytes and files take time (large files stream, small files wait
    // for the disk), so the estimate weighs them equally.
    const double byte_part = bytes_total > 0 ? static_cast<double>(bytes) / static_cast<double>(bytes_total) : 1.0;
    // With 500 of 1000 bytes and 25 of 100 files, done is 0.375; after 30 s the estimate is 30 *
    // 0.625 / 0.375 = 50 s.
    const double done = std::min(1.0, (byte_part + static_cast<double>(files) / static_cast<double>(files_total)) / 2);
    const double eta = done > 0.001 && elapsed > 0.5 ? elapsed * (1 - done) / done : -1;
    const std::string eta_text =
        eta >= 0 && eta <= 1e7 ? duration_text(std::chrono::seconds(std::llround(eta))) : std::string("unknown");
    const double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0;
    const std::string text =
        fmt::format(" {}/{} files  {} of {}  {}/s  ETA {}", files, files_total_.load(), byte_text(bytes),
                    byte_text(bytes_total), byte_text(static_cast<std::int64_t>(rate)), eta_text);
    // The bar takes what the text leaves, between 10 and 30 cells.
    const std::size_t cells = std::clamp<std::size_t>(width > text.size() + 2 ? width - text.size() - 2 : 0, 0, 30);
    // At width 79 a text of 45 leaves 32, cut to 30 cells; a text of 70 leaves 7, so it stands
    // without a bar.
    if (cells < 10) return text.substr(0, width);
    const auto full = static_cast<std::size_t>(done * static_cast<double>(cells));
    return "[" + std::string(full, '#') + std::string(cells - full, '-') + "]" + text;
}

}  // namespace drisk::client
