/*
 * Speaks to the service over a Unix stream socket, one JSON object per line in each direction.
 * connect() checks the path and the listener's user, and greet() compares protocol versions,
 * before a caller gets a client. request() and next_event() share _read_line(), which cuts lines
 * out of buffer_; events that request() meets without a callback go to events_, which next_event()
 * empties first. A reset socket_ marks a connection that has ended, and several methods decide by
 * it whether an error means a refusal or a lost service.
 */
#include "control/control_client.h"

#include "service/errors.h"
#include "service/log_text.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace drisk {
namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// An answer or event line from the service is never near this long; a
// longer one means something else is on the other end.
constexpr std::size_t MAX_INCOMING_LINE = 16 * 1024 * 1024;

// Milliseconds for poll(), rounded down and capped at a minute so that they fit an int. A zero
// result of poll() therefore need not mean the deadline: with 90 s left it waits 60 s, and with
// 0.4 ms left it does not wait at all. _read_line() looks at the clock again for that reason.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Members of what the service sent, of the type they must have: anything
// else reads as missing, never as an exception out of a face.
bool is_true(const json& msg, const char* key) {
    const auto it = msg.find(key);
    return it != msg.end() && it->is_boolean() && it->get<bool>();
}
// Not the opposite of is_true(): for a missing or non-boolean member both are false, so
// next_event() passes over a line that has no usable "ok".
bool is_false(const json& msg, const char* key) {
    const auto it = msg.find(key);
    return it != msg.end() && it->is_boolean() && !it->get<bool>();
}
std::string text_of(const json& msg, const char* key, const char* fallback) {
    const auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}
std::int64_t number_of(const json& msg, const char* key) {
    const auto it = msg.find(key);
    return it != msg.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The checks the service makes of its own folder, made again by the face:
// the folder a real one of this user's, that nobody else may write in, and
// the socket file this user's. False when there is nothing to connect to;
// throws ControlError when something is there that is not to be trusted.
bool trusted_place(const fs::path& socket) {
    struct stat st {};
    const fs::path dir = socket.parent_path();
    // lstat() sees a link as a link, so one in place of the folder is refused instead of followed.
    if (::lstat(dir.c_str(), &st) != 0) return false;
    // 022 are the write bits of group and others: mode 0755 passes, 0775 throws.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        throw ControlError(fmt::format("The control socket's folder {} is not a private folder of this user; what "
                                       "listens there is not trusted.",
                                       dir.string()));
    }
    if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    if (st.st_uid != ::geteuid()) {
        throw ControlError(fmt::format("The control socket {} belongs to user ID {}, not to this user; it is not "
                                       "trusted.",
                                       socket.string(), st.st_uid));
    }
    return true;
}

}  // namespace

std::unique_ptr<ControlClient> ControlClient::connect(const fs::path& path, std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL needs room too, so a path as long as sun_path is already too long; it
    // reads as no service.
    if (path.native().size() >= sizeof addr.sun_path) return nullptr;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    if (!trusted_place(path)) return nullptr;
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) throw ControlError(fmt::format("Cannot make a socket: {}", os_error_text(errno)));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    // Whatever the folder looked like a moment ago, the listener's user is
    // what decides, and it is known before a byte of it is read.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        throw ControlError(fmt::format("Cannot tell who serves {}: {}", path.string(), os_error_text(errno)));
    if (cred.uid != ::geteuid()) {
        throw ControlError(fmt::format("The control socket {} is served by user ID {}, not by this user; it is not "
                                       "trusted.",
                                       path.string(), cred.uid));
    }
    return greet(std::move(s), timeout);
}

std::unique_ptr<ControlClient> ControlClient::greet(Socket s, std::chrono::milliseconds timeout) {
    std::unique_ptr<ControlClient> c(new ControlClient(std::move(s)));
    // The caller's time-out covers the hello alone; 30 seconds apply once it has succeeded.
    c->answer_timeout_ = timeout;
    json hello;
    try {
        hello = c->request({{"request", "hello"}, {"protocol", CONTROL_PROTOCOL_VERSION}});
    } catch (const ControlError&) {
        // Closed at once: a service that is ending, or one that refused us.
        if (!c->socket_) return nullptr;
        throw;
    }
    const std::int64_t protocol = number_of(hello, "protocol");
    if (protocol != CONTROL_PROTOCOL_VERSION) {
        throw ControlError(fmt::format("The running service (version {}) speaks control protocol {}, this program {}.",
                                       log_text(text_of(hello, "version", "unknown")), protocol,
                                       CONTROL_PROTOCOL_VERSION));
    }
    c->pid_ = number_of(hello, "pid");
    c->version_ = text_of(hello, "version", "");
    c->answer_timeout_ = std::chrono::seconds(30);
    return c;
}

std::unique_ptr<ControlClient> ControlClient::connect() {
    // The first place with a service wins; a ControlError at one place ends the search.
    for (const auto& place : control_socket_candidates()) {
        if (auto c = connect(place)) return c;
    }
    return nullptr;
}

// Serves whole lines from buffer_ before it looks at the socket or the clock, so a line already
// there is returned even past the deadline. A partial line stays in buffer_ when time runs out,
// and the next call goes on with it.
std::optional<std::string> ControlClient::_read_line(Clock::time_point deadline) {
    for (;;) {
        if (const std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (!socket_) throw ControlError("The service closed the connection.");
        // Reached only when buffer_ holds no line end, so this bounds one unfinished line, not a
        // burst of short ones.
        if (buffer_.size() > MAX_INCOMING_LINE) throw ControlError("The service sent a line too long to be an answer.");
        pollfd p{socket_.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, ms_until(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw ControlError(fmt::format("The control connection failed: {}", os_error_text(errno)));
        if (r == 0) {
            if (Clock::now() >= deadline) return std::nullopt;
            continue;
        }
        char buf[16 * 1024];
        const ssize_t n = ::recv(socket_.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of stream and read errors both drop the socket; greet(), show() and stop() rely
            // on that to tell a lost service from one that said no.
            socket_.reset();
            if (buffer_.find('\n') == std::string::npos) throw ControlError("The service closed the connection.");
            continue;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

json ControlClient::request(json req) { return request(std::move(req), {}); }

json ControlClient::request(json req, const std::function<void(const json&)>& on_event) {
    if (!socket_) throw ControlError("The service closed the connection.");
    const std::int64_t id = next_id_++;
    req["id"] = id;
    // dump() escapes line ends inside strings and adds none of its own at indent -1, so the
    // request stays one line; bytes that are not UTF-8 are replaced instead of throwing.
    const std::string line = req.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        // send() may take only part of the line. MSG_NOSIGNAL turns a closed peer into an error
        // return instead of a SIGPIPE that would end the program.
        const ssize_t n = ::send(socket_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ControlError(fmt::format("The control connection failed: {}", os_error_text(errno)));
        sent += static_cast<std::size_t>(n);
    }
    auto deadline = Clock::now() + answer_timeout_;
    for (;;) {
        const auto text = _read_line(deadline);
        if (!text) throw ControlError("The service did not answer in time.");
        json msg = json::parse(*text, nullptr, false);
        if (!msg.is_object()) throw ControlError("The service answered something that is not JSON.");
        // A long request may run past the time-out as long as events keep coming, since each one
        // restarts it.
        if (msg.contains("event") && on_event) {
            on_event(msg);
            deadline = Clock::now() + answer_timeout_;
            continue;
        }
        // Kept for next_event(). The deadline stands, so a busy log cannot stretch the wait for
        // the answer.
        if (msg.contains("event")) {
            events_.push_back(std::move(msg));
            continue;
        }
        // An error without our id is the service ending the connection.
        if (is_true(msg, "ok") && msg.value("id", json()) == json(id)) return msg;
        // An ok answer with another id, such as a late one to a request that timed out, fails both
        // tests and is passed over.
        if (!is_true(msg, "ok")) throw ControlError(log_text(text_of(msg, "error", "The service refused.")));
    }
}

ServiceState ControlClient::state() { return state_from_json(request({{"request", "state"}}).value("state", json())); }

std::string ControlClient::code() { return text_of(request({{"request", "code"}}), "code", ""); }

std::string ControlClient::new_code() { return text_of(request({{"request", "new_code"}}), "code", ""); }

ServiceState ControlClient::change_settings(const SettingsChange& change) {
    json req = {{"request", "settings"}};
    if (change.port) req["port"] = *change.port;
    if (change.backup_dir) req["backup_dir"] = *change.backup_dir;
    if (change.name) req["name"] = *change.name;
    return state_from_json(request(req).value("state", json()));
}

std::vector<PhoneRecord> ControlClient::phones() {
    const json answer = request({{"request", "phones"}});
    std::vector<PhoneRecord> out;
    // An answer without the list gives an empty one, and an entry that is not an object gives a
    // default record.
    for (const auto& r : answer.value("phones", json::array())) out.push_back(phone_record_from_json(r));
    return out;
}

std::vector<BackupInProgress> ControlClient::backups() {
    const json answer = request({{"request", "backups"}});
    std::vector<BackupInProgress> out;
    for (const auto& b : answer.value("backups", json::array())) out.push_back(backup_from_json(b));
    return out;
}

bool ControlClient::show() {
    try {
        request({{"request", "show"}});
        return true;
    } catch (const ControlError&) {
        // A refusal leaves the socket open and reads as false; a lost connection is the caller's
        // to handle.
        if (!socket_) throw;
        return false;
    }
}

void ControlClient::stop() {
    try {
        request({{"request", "stop"}});
    } catch (const ControlError&) {
        // Gone before its answer reached us: stopped is what was asked.
        if (socket_) throw;
    }
}

// Log lines may arrive in the same read as the answer. They then wait in buffer_, where polling
// fd() does not show them, so call next_event() until it returns nothing before waiting on the
// descriptor.
void ControlClient::subscribe(bool window) {
    nlohmann::json req = {{"request", "subscribe"}};
    if (window) req["window"] = true;
    request(req);
}

// One deadline covers all the lines read here. Late answers with ok true are skipped; a line with
// ok false ends the wait with the service's text.
std::optional<json> ControlClient::next_event(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (!events_.empty()) {
            json e = std::move(events_.front());
            events_.pop_front();
            return e;
        }
        const auto text = _read_line(deadline);
        if (!text) return std::nullopt;
        json msg = json::parse(*text, nullptr, false);
        if (!msg.is_object()) throw ControlError("The service sent something that is not JSON.");
        if (msg.contains("event")) return msg;
        if (is_false(msg, "ok")) throw ControlError(log_text(text_of(msg, "error", "The service ended.")));
    }
}

}  // namespace drisk
