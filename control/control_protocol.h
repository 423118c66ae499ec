#pragma once
// The running service's control protocol, shared by its server side
// (ControlServer) and its clients (ControlClient): the window, the tray and
// `drisk-server --status`. One JSON object per line, UTF-8, "\n"-terminated,
// over a Unix stream socket that only the same user may use. The table of
// requests and answers is in docs/control-protocol.md.
//
// A request:  {"request": "state", "id": 7}            ("id" is optional, any JSON value, echoed)
// An answer:  {"id": 7, "ok": true, "state": {...}}
//             {"id": 7, "ok": false, "error": "text for the user"}
// An event (only after "subscribe"): {"event": "log", ...}; events never carry "ok".
#include "control/log_fan_out.h"
#include "core/records/phone_records.h"
#include "service/store/backup_store.h"
#include "service/thread_annotations.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace drisk {

// The folder of the socket: "drisk-server" in $XDG_RUNTIME_DIR when that is
// set to an absolute path; else in /run/user/UID when that folder exists
// and belongs to the user; else "run" in the state folder (see state_dir()).
std::filesystem::path control_dir();
std::filesystem::path control_socket_path();  // control_dir() / "control"
// Where a service of this user may listen: control_socket_path() first,
// then the state folder's place, which a service started without a runtime
// folder (a system unit before the user logged in) uses.
std::vector<std::filesystem::path> control_socket_candidates();

// Raised by a client and by a host's answer: a clear text for the user.
struct ControlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bumped when a request or answer changes incompatibly; clients refuse a
// service with another version (a newer program talking to an older one).
inline constexpr int CONTROL_PROTOCOL_VERSION = 1;

// A request line longer than this is an error and ends the connection.
inline constexpr std::size_t CONTROL_MAX_LINE = 64 * 1024;
// Answers and events waiting for a client that does not read: past this the
// client is too slow and its connection is closed (nothing waits for it).
inline constexpr std::size_t CONTROL_MAX_QUEUED = 4 * 1024 * 1024;
// Connections at once; one more is told so and closed.
inline constexpr std::size_t CONTROL_MAX_CLIENTS = 32;
// Log lines a subscriber receives first.
inline constexpr std::size_t CONTROL_RECENT_LINES = 200;

// What a face shows of the service.
struct ServiceState {
    bool running = false;  // the backup server listens
    std::int64_t pid = 0;
    std::int64_t port = 0;
    std::string backup_dir;
    std::string name;
    std::vector<std::string> addresses;
    std::string code;  // sent only on "code" and "new_code", never in "state"
};

// One phone's backup that is under way, with its counts so far.
struct BackupInProgress {
    std::string device;  // the cleaned device name
    std::string peer;
    std::int64_t started = 0;  // seconds since 1970
    std::int64_t files = 0;    // files stored so far (new or changed)
    std::int64_t bytes = 0;    // bytes received so far
};

// The settings that a face may change on the service; unset ones stay.
struct SettingsChange {
    std::optional<std::int64_t> port = std::nullopt;
    std::optional<std::string> backup_dir = std::nullopt;
    std::optional<std::string> name = std::nullopt;
};

// Called once, from any thread: an empty error means done.
using ControlReply = std::function<void(const std::string& error)>;

// The front end that runs the service (the console, or the window running
// the server itself). The control server calls these on its own thread;
// none may block for long (a slow action answers through `done` later, from
// any thread). state() and backups() must be safe against the host's own
// threads; they are called often.
class ControlHost {
public:
    virtual ~ControlHost() = default;
    virtual ServiceState state() = 0;
    virtual std::vector<BackupInProgress> backups() = 0;
    // Makes a new access code, gives it to the server and saves it.
    virtual void new_code(ControlReply done) = 0;
    // Restarts the server with the changed values and saves them; on
    // failure the old values stay in force and `done` gets the reason.
    virtual void change_settings(const SettingsChange& change, ControlReply done) = 0;
    // Ends the service soon after answering.
    virtual void stop() = 0;
    // Brings the host's window to the front; false when it has none.
    virtual bool show() = 0;
    // The running server's store, so that a check asked for on the socket
    // goes through the same locks and index as the uploads; null when none
    // runs (the check then opens the folder itself).
    virtual std::shared_ptr<BackupStore> store() { return nullptr; }
};

// JSON forms, shared by both sides.
nlohmann::json to_json(const ServiceState& s);  // without the code
ServiceState state_from_json(const nlohmann::json& j);
nlohmann::json to_json(const BackupInProgress& b);
BackupInProgress backup_from_json(const nlohmann::json& j);
nlohmann::json to_json(const PhoneRecord& r);
PhoneRecord phone_record_from_json(const nlohmann::json& j);
nlohmann::json to_json(const LogEntry& e);
LogEntry log_entry_from_json(const nlohmann::json& j);
nlohmann::json to_json(const BackupReport& r);
BackupReport backup_report_from_json(const nlohmann::json& j);

// Lines waiting to go to one client. Filled from any thread (answers given
// later, log lines from the service's threads), emptied by the control
// server's thread. Bounded: a push past CONTROL_MAX_QUEUED marks it
// overflowed and the connection is closed.
class ControlOutbox {
public:
    explicit ControlOutbox(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
    void push(const nlohmann::json& message);
    // Up to `max` bytes from the front, without removing them.
    std::string peek(std::size_t max) const;
    void consume(std::size_t n);
    std::size_t size() const;
    bool overflowed() const;
    // The connection ends once what is queued now has been sent.
    void close_after_flush();
    bool closing() const;

private:
    mutable Mutex mu_;
    std::string data_ GUARDED_BY(mu_);
    std::size_t start_ GUARDED_BY(mu_) = 0;
    bool overflowed_ GUARDED_BY(mu_) = false;
    bool closing_ GUARDED_BY(mu_) = false;
    const std::function<void()> wake_;
};

// One client's side of the protocol, without the socket: bytes in, lines
// out. The fuzz target drives it directly.
class ControlSession {
public:
    ControlSession(ControlHost& host, LogFanOut& log, std::shared_ptr<ControlOutbox> out);
    ~ControlSession();
    ControlSession(const ControlSession&) = delete;
    ControlSession& operator=(const ControlSession&) = delete;

    // Handles every whole line in `bytes`. False when the connection is to
    // end (an over-long line, "stop"): the error or answer is queued first.
    bool feed(std::string_view bytes);
    bool subscribed() const { return subscription_ != 0; }
    // The subscriber is a window of its own (attached to the service): it
    // comes to the front on a "show" event.
    bool window() const { return window_; }
    // Asked when the host has no window to show: brings attached windows
    // forward instead, true when there was one. Called on the feeding thread.
    void on_show_windows(std::function<bool()> f) { show_windows_ = std::move(f); }
    ControlOutbox& outbox() { return *out_; }

    // Sent to subscribers by the server.
    void send_event(const nlohmann::json& event) { out_->push(event); }

private:
    void _handle(std::string_view line);
    void _answer(const nlohmann::json& id, const nlohmann::json& request);

    ControlHost& host_;
    LogFanOut& log_;
    const std::shared_ptr<ControlOutbox> out_;
    std::string pending_;
    std::uint64_t subscription_ = 0;
    bool window_ = false;
    std::function<bool()> show_windows_;
    bool ended_ = false;
};

}  // namespace drisk
