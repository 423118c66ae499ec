#pragma once
// A face's end of the control socket (see control_server.h): the window
// attaching to the running service, `drisk-server --status`, the tray.
//
// One connection carries requests and their answers, one at a time; after
// subscribe() it also carries events, which next_event() hands out (events
// that arrive while a request waits for its answer are kept for it). A face
// that shows the live log and also acts usually opens two clients: one
// subscribed, read whenever fd() is readable, and one for requests.
// Not thread-safe: one thread per client.
#include "control/control_protocol.h"
#include "service/socket.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

class ControlClient {
public:
    // Connects to the service of this user and says hello. Empty when no
    // service answers (no socket file, nobody listening, the connection
    // refused or closed at once). Throws ControlError when a service
    // answers with another protocol version, or not at all within `timeout`,
    // and before reading anything when the socket's folder is not a private
    // folder of this user (a link, another's, writable by others), the
    // socket file is another user's, or its listener runs as another user.
    static std::unique_ptr<ControlClient> connect(const std::filesystem::path& socket,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The same at each of control_socket_candidates() in turn.
    static std::unique_ptr<ControlClient> connect();
    // The hello of connect() on a socket already connected, whose peer the
    // caller has checked (connect() does; a fuzzer's socket pair has only
    // itself on the other end).
    static std::unique_ptr<ControlClient> greet(Socket s, std::chrono::milliseconds timeout);

    std::int64_t pid() const { return pid_; }
    const std::string& version() const { return version_; }
    int fd() const { return socket_.get(); }

    // Sends one request and returns its answer (ok true). Throws
    // ControlError with the service's text when it says no, or when the
    // connection breaks or no answer comes within the time-out.
    nlohmann::json request(nlohmann::json request);
    // The same for a long request that reports as it goes: each event that
    // comes before the answer goes to `on_event`, and the time-out counts
    // from the last of them.
    nlohmann::json request(nlohmann::json request, const std::function<void(const nlohmann::json&)>& on_event);

    ServiceState state();
    std::string code();
    std::string new_code();
    // Applied by the service (restarted with the values) and saved there.
    ServiceState change_settings(const SettingsChange& change);
    std::vector<PhoneRecord> phones();
    std::vector<BackupInProgress> backups();
    // False when the service has no window to bring to the front.
    bool show();
    // The service answers, then ends.
    void stop();

    // From now on the connection carries events: "log" lines (the recent
    // ones first), "state" and "backups" (see docs/control-protocol.md).
    // `window`: this face is a window, to be brought to the front ("show"
    // event) when another start of the window asks the service to show one.
    void subscribe(bool window = false);
    // The next event, waiting at most `wait` (zero: only what has arrived).
    // Empty when none came; throws ControlError when the service has gone.
    std::optional<nlohmann::json> next_event(std::chrono::milliseconds wait);

    // The time-out for one answer (new codes and restarts take a moment).
    void set_answer_timeout(std::chrono::milliseconds t) { answer_timeout_ = t; }

private:
    explicit ControlClient(Socket s) : socket_(std::move(s)) {}
    // One line, waiting at most until `deadline`; empty on time-out.
    std::optional<std::string> _read_line(std::chrono::steady_clock::time_point deadline);

    Socket socket_;
    std::string buffer_;
    std::deque<nlohmann::json> events_;
    std::int64_t pid_ = 0;
    std::string version_;
    std::int64_t next_id_ = 1;
    std::chrono::milliseconds answer_timeout_ = std::chrono::seconds(30);
};

}  // namespace drisk
