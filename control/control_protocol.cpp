/*
 * Defines how state, records, reports and log lines look as JSON, and runs the service's side of
 * one control connection. Bytes come in through ControlSession::feed(), which cuts them into
 * lines; _handle() parses each line and _answer() acts on it through the host, the log and the
 * backup folder. What is sent goes through a ControlOutbox, which its owner drains with peek() and
 * consume(). Work that finishes later holds the outbox weakly, so it may outlast the session. The
 * outbox guards its queue with its own mutex, so pushes may come from other threads.
 */
#include "control/control_protocol.h"

#include "drisk_version.h"
#include "service/log_text.h"
#include "control/restore_requests.h"
#include "control/prune_requests.h"
#include "service/count_text.h"
#include "control/verify_requests.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace drisk {

using json = nlohmann::json;

namespace {

// Requests are flat; nothing honest nests deeper than this.
constexpr int MAX_REQUEST_DEPTH = 8;

// These three readers share one rule: a missing member or one of another type gives the fallback,
// or empty text, and nothing throws. 3.0 is not an integer here and gives the fallback as well.
std::int64_t int_or(const json& j, const char* key, std::int64_t fallback = 0) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

bool bool_or(const json& j, const char* key, bool fallback) {
    const auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string text_or(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A null id is left out, as when the line could not be parsed and no id is known. Any other id
// goes back unchanged, whatever its JSON type.
json error_answer(const json& id, const std::string& text) {
    json a = {{"ok", false}, {"error", text}};
    if (!id.is_null()) a["id"] = id;
    return a;
}

json ok_answer(const json& id) {
    json a = {{"ok", true}};
    if (!id.is_null()) a["id"] = id;
    return a;
}

// What a long request (a restore, a check) reports as it goes: its events,
// then one answer. Weakly held: the request may outlive its connection.
std::function<void(const json&, bool)> progress_to(const std::shared_ptr<ControlOutbox>& outbox, const json& id) {
    // Events pass through as they are, without the request's id; only the last message becomes an
    // answer with it.
    return [out = std::weak_ptr<ControlOutbox>(outbox), id](const json& message, bool last) {
        const auto box = out.lock();
        if (!box) return;
        if (!last) {
            box->push(message);
        } else if (message.contains("error")) {
            box->push(error_answer(id, message["error"].get<std::string>()));
        } else {
            json a = ok_answer(id);
            // The result's members join the answer, and one named "ok" or "id" would replace what
            // ok_answer() put there.
            a.update(message);
            box->push(a);
        }
    };
}

// A settings change as the request names it; throws ControlError naming
// the member that cannot be used.
SettingsChange settings_change_of(const json& req) {
    SettingsChange c;
    if (const auto it = req.find("port"); it != req.end()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > 65535)
            throw ControlError("The port must be a whole number from 1 to 65535.");
        c.port = it->get<std::int64_t>();
    }
    if (const auto it = req.find("backup_dir"); it != req.end()) {
        if (!it->is_string() || it->get<std::string>().empty())
            throw ControlError("The backup folder must be a folder path.");
        const std::string& dir = it->get_ref<const std::string&>();
        // The service's working folder means nothing to the face that asks,
        // and a NUL would cut the path short wherever the system reads it.
        if (dir.front() != '/')
            throw ControlError("The backup folder must be an absolute path, beginning with \"/\".");
        if (dir.find('\0') != std::string::npos) throw ControlError("The backup folder's path holds a NUL character.");
        c.backup_dir = dir;
    }
    if (const auto it = req.find("name"); it != req.end()) {
        if (!it->is_string() || it->get<std::string>().empty())
            throw ControlError("The server name must be a text that is not empty.");
        if (it->get_ref<const std::string&>().find('\0') != std::string::npos)
            throw ControlError("The server name holds a NUL character.");
        c.name = it->get<std::string>();
    }
    // Unknown members are ignored above, so a request that misspells its only setting is refused
    // here instead of being answered as done.
    if (!c.port && !c.backup_dir && !c.name)
        throw ControlError("Name at least one of \"port\", \"backup_dir\" and \"name\".");
    return c;
}

}  // namespace

// s.code is left out, so neither the state answer nor the state event carries it; it has its own
// requests, "code" and "new_code".
json to_json(const ServiceState& s) {
    return {{"running", s.running}, {"pid", s.pid},   {"port", s.port},
            {"backup_dir", s.backup_dir}, {"name", s.name}, {"addresses", s.addresses}};
}

// Null or another non-object gives a default state; addresses that are not text are dropped
// singly.
ServiceState state_from_json(const json& j) {
    ServiceState s;
    if (!j.is_object()) return s;
    s.running = bool_or(j, "running", false);
    s.pid = int_or(j, "pid");
    s.port = int_or(j, "port");
    s.backup_dir = text_or(j, "backup_dir");
    s.name = text_or(j, "name");
    if (const auto it = j.find("addresses"); it != j.end() && it->is_array()) {
        for (const auto& a : *it)
            if (a.is_string()) s.addresses.push_back(a.get<std::string>());
    }
    return s;
}

json to_json(const BackupInProgress& b) {
    return {{"device", b.device}, {"peer", b.peer}, {"started", b.started}, {"files", b.files}, {"bytes", b.bytes}};
}

BackupInProgress backup_from_json(const json& j) {
    BackupInProgress b;
    if (!j.is_object()) return b;
    b.device = text_or(j, "device");
    b.peer = text_or(j, "peer");
    b.started = int_or(j, "started");
    b.files = int_or(j, "files");
    b.bytes = int_or(j, "bytes");
    return b;
}

namespace {

// The keys differ from the field names: "new" fills new_files and "failed" fills errors. They must
// match what put_stats() writes.
Stats stats_from_json(const json& j) {
    Stats s;
    s.new_files = int_or(j, "new");
    s.changed = int_or(j, "changed");
    s.same = int_or(j, "same");
    s.errors = int_or(j, "failed");
    s.bytes = int_or(j, "bytes");
    s.checked = int_or(j, "checked");
    return s;
}

// The cast drops the fraction, so a report that is sent and read back has whole seconds: 12.9 s
// becomes 12.
std::int64_t seconds_since_1970(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

json to_json(const PhoneRecord& r) {
    json j = {{"device", r.device}, {"ended", r.ended}, {"completed", r.completed}, {"not_sent", r.not_sent},
              {"peer", r.peer}};
    put_stats(j, r.stats);
    return j;
}

PhoneRecord phone_record_from_json(const json& j) {
    PhoneRecord r;
    if (!j.is_object()) return r;
    r.device = text_or(j, "device");
    r.ended = int_or(j, "ended");
    r.completed = bool_or(j, "completed", false);
    r.not_sent = std::max<std::int64_t>(0, int_or(j, "not_sent"));
    r.peer = text_or(j, "peer");
    r.stats = stats_from_json(j);
    return r;
}

json to_json(const BackupReport& r) {
    json j = {{"id", r.id},
              {"device", r.device},
              {"peer", r.peer},
              {"decided", r.decided},
              {"completed", r.completed},
              {"not_sent", r.not_sent},
              {"early_reason", r.early_reason},
              {"connections", r.connections},
              {"started", seconds_since_1970(r.started)},
              {"ended", seconds_since_1970(r.ended)}};
    put_stats(j, r.stats);
    return j;
}

BackupReport backup_report_from_json(const json& j) {
    using std::chrono::system_clock;
    BackupReport r;
    if (!j.is_object()) return r;
    // Clamped before the cast: -1 would turn into 18446744073709551615.
    r.id = static_cast<std::uint64_t>(std::max<std::int64_t>(0, int_or(j, "id")));
    r.device = text_or(j, "device");
    r.peer = text_or(j, "peer");
    r.decided = bool_or(j, "decided", false);
    r.completed = bool_or(j, "completed", false);
    r.not_sent = std::max<std::int64_t>(0, int_or(j, "not_sent"));
    r.early_reason = text_or(j, "early_reason");
    // Held to 0..1048576 so that the cast to int cannot overflow.
    r.connections = static_cast<int>(std::clamp<std::int64_t>(int_or(j, "connections"), 0, 1 << 20));
    r.started = system_clock::time_point(std::chrono::seconds(int_or(j, "started")));
    r.ended = system_clock::time_point(std::chrono::seconds(int_or(j, "ended")));
    r.stats = stats_from_json(j);
    return r;
}

json to_json(const LogEntry& e) { return {{"time", e.time}, {"kind", e.kind}, {"text", e.text}}; }

LogEntry log_entry_from_json(const json& j) {
    LogEntry e;
    if (!j.is_object()) return e;
    e.time = int_or(j, "time");
    e.kind = text_or(j, "kind");
    e.text = text_or(j, "text");
    return e;
}

void ControlOutbox::push(const json& message) {
    // Phone text may hold bytes that are not UTF-8; they travel replaced
    // rather than failing the whole line.
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    {
        MutexLock lk(mu_);
        if (overflowed_) return;
        if (data_.size() - start_ + line.size() > CONTROL_MAX_QUEUED) {
            // The reader is too slow. The whole queue goes, and every later push returns early;
            // the wake below still runs this once, so that the owner can see overflowed().
            overflowed_ = true;
            data_.clear();
            start_ = 0;
        } else {
            data_ += line;
        }
    }
    // Called with mu_ released, so that the wake function can use the outbox without a deadlock.
    if (wake_) wake_();
}

// Copies without removing, so that a sender that gets rid of only part of it can consume() just
// that part. A single drainer is assumed: two would send the same bytes.
std::string ControlOutbox::peek(std::size_t max) const {
    MutexLock lk(mu_);
    return data_.substr(start_, max);
}

void ControlOutbox::consume(std::size_t n) {
    MutexLock lk(mu_);
    // Between peek() and consume() a push may have overflowed and emptied the queue, so n can
    // exceed what is left.
    start_ += std::min(n, data_.size() - start_);
    if (start_ == data_.size()) {
        data_.clear();
        start_ = 0;
    } else if (start_ > 64 * 1024 && start_ * 2 > data_.size()) {
        // Erasing only when more than half is spent keeps the copying below the bytes consumed.
        // With 300 KiB held, 100 KiB spent stays (200 < 300); at 160 KiB (320 > 300) the remaining
        // 140 KiB move to the front.
        data_.erase(0, start_);
        start_ = 0;
    }
}

std::size_t ControlOutbox::size() const {
    MutexLock lk(mu_);
    return data_.size() - start_;
}

bool ControlOutbox::overflowed() const {
    MutexLock lk(mu_);
    return overflowed_;
}

// Only sets a flag and wakes the owner: queued lines stay to be sent, and push() still accepts
// more.
void ControlOutbox::close_after_flush() {
    {
        MutexLock lk(mu_);
        closing_ = true;
    }
    if (wake_) wake_();
}

bool ControlOutbox::closing() const {
    MutexLock lk(mu_);
    return closing_;
}

ControlSession::ControlSession(ControlHost& host, LogFanOut& log, std::shared_ptr<ControlOutbox> out)
    : host_(host), log_(log), out_(std::move(out)) {}

ControlSession::~ControlSession() {
    // 0 means not subscribed. The log's callback holds the outbox strongly, so unsubscribing is
    // also what lets go of it.
    if (subscription_ != 0) log_.unsubscribe(subscription_);
}

// Reads may split lines anywhere: {"request":"st waits in pending_ until ate"} and a line end
// complete it. One call can also hold several requests, handled in order. False means that no more
// input is wanted.
bool ControlSession::feed(std::string_view bytes) {
    while (!ended_ && !bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view part = bytes.substr(0, nl);
        // Tested before anything is appended, so pending_ never grows past the limit, even for a
        // line that never ends.
        if (pending_.size() + part.size() > CONTROL_MAX_LINE) {
            out_->push(error_answer(nullptr, fmt::format("A request line is longer than {} bytes; the connection "
                                                         "is closed.",
                                                         CONTROL_MAX_LINE)));
            ended_ = true;
            break;
        }
        if (nl == std::string_view::npos) {
            pending_.append(part);
            break;
        }
        pending_.append(part);
        bytes.remove_prefix(nl + 1);
        std::string line;
        line.swap(pending_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A "stop" sets ended_ in here, and the loop then drops the bytes that follow.
        _handle(line);
    }
    if (ended_) out_->close_after_flush();
    return !ended_;
}

void ControlSession::_handle(std::string_view line) {
    // Blank lines get no answer at all.
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    json request;
    try {
        const json::parser_callback_t limit_depth = [](int depth, json::parse_event_t event, json&) {
            const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
            // The outermost object opens at depth 0, so eight levels pass and the ninth throws.
            // Throwing ends the parse at once; returning false would only discard the value and
            // read on.
            if (opens && depth >= MAX_REQUEST_DEPTH) throw ControlError("nested too deeply");
            return true;
        };
        request = json::parse(line, limit_depth);
    } catch (const std::exception&) {
        out_->push(error_answer(nullptr, "Not a request: each line must be one JSON object."));
        return;
    }
    if (!request.is_object()) {
        out_->push(error_answer(nullptr, "Not a request: each line must be one JSON object."));
        return;
    }
    // Taken before the request is acted on, so that each error answer below names its request.
    const json id = request.contains("id") ? request["id"] : json();
    try {
        _answer(id, request);
    } catch (const ControlError& e) {
        out_->push(error_answer(id, e.what()));
    } catch (const std::exception& e) {
        // A fault in one request's handling ends that request, never the
        // service and its phones' uploads.
        log_.add("bad", fmt::format("A control request failed: {}", log_text(e.what())));
        out_->push(error_answer(id, fmt::format("The request failed: {}", e.what())));
    } catch (...) {
        log_.add("bad", "A control request failed with an unknown error.");
        out_->push(error_answer(id, "The request failed."));
    }
}

void ControlSession::_answer(const json& id, const json& req) {
    const auto it = req.find("request");
    if (it == req.end() || !it->is_string()) throw ControlError("A request names what it asks in \"request\".");
    const std::string& what = it->get_ref<const std::string&>();

    // Answers given later hold only the outbox: the session may be gone.
    auto later = [out = std::weak_ptr<ControlOutbox>(out_), id](std::function<json()> on_success) {
        return [out, id, on_success = std::move(on_success)](const std::string& error) {
            const auto box = out.lock();
            if (!box) return;
            if (!error.empty()) {
                box->push(error_answer(id, error));
                return;
            }
            json a = ok_answer(id);
            // Runs once the host is done, so it reads the new code or settings. It refers to the
            // host directly, which must therefore outlive its pending callbacks.
            a.update(on_success());
            box->push(a);
        };
    };

    // The client's own protocol number is not examined here; ControlClient::greet() compares the
    // one it gets back.
    if (what == "hello") {
        json a = ok_answer(id);
        a["protocol"] = CONTROL_PROTOCOL_VERSION;
        a["program"] = "drisk-server";
        a["version"] = DRISK_VERSION;
        a["pid"] = static_cast<std::int64_t>(::getpid());
        out_->push(a);
    } else if (what == "state") {
        json a = ok_answer(id);
        a["state"] = to_json(host_.state());
        out_->push(a);
    } else if (what == "code") {
        json a = ok_answer(id);
        a["code"] = host_.state().code;
        out_->push(a);
    } else if (what == "new_code") {
        // No answer is queued at this point: the callback made by later() sends it when the host
        // reports the outcome.
        host_.new_code(later([&host = host_] { return json{{"code", host.state().code}}; }));
    } else if (what == "backups") {
        json list = json::array();
        for (const auto& b : host_.backups()) list.push_back(to_json(b));
        json a = ok_answer(id);
        a["backups"] = std::move(list);
        out_->push(a);
    } else if (what == "phones") {
        json list = json::array();
        for (const auto& r : read_records(host_.state().backup_dir)) list.push_back(to_json(r));
        json a = ok_answer(id);
        a["phones"] = std::move(list);
        out_->push(a);
    } else if (what == "settings") {
        const SettingsChange change = settings_change_of(req);
        host_.change_settings(change, later([&host = host_] { return json{{"state", to_json(host.state())}}; }));
    } else if (what == "subscribe") {
        if (subscription_ != 0) throw ControlError("Already subscribed.");
        const auto is_window = req.find("window");
        window_ = is_window != req.end() && is_window->is_boolean() && is_window->get<bool>();
        // Queued before subscribe(), which pushes the kept lines at once, so the answer comes
        // ahead of them.
        out_->push(ok_answer(id));
        // The kept lines, then every new one: the fan-out hands them over
        // under its lock, so none is missed between the two.
        subscription_ = log_.subscribe([out = out_](const LogEntry& e) {
            json ev = to_json(e);
            ev["event"] = "log";
            out->push(ev);
        });
        // After the kept log lines come the current state and backups, so a new face need not ask
        // for them.
        send_event({{"event", "state"}, {"state", to_json(host_.state())}});
        json list = json::array();
        for (const auto& b : host_.backups()) list.push_back(to_json(b));
        send_event({{"event", "backups"}, {"backups", std::move(list)}});
    } else if (what == "show") {
        // The host is asked first; only if it shows nothing is show_windows_ tried, which may be
        // empty.
        if (!host_.show() && !(show_windows_ && show_windows_()))
            throw ControlError("This service runs without a window.");
        out_->push(ok_answer(id));
    } else if (what == "versions") {
        json a = ok_answer(id);
        try {
            a["versions"] = answer_versions(req, host_.state().backup_dir);
        } catch (const std::runtime_error& e) {
            // Rethrown as ControlError, so that _handle() sends the text back as a refusal and
            // does not log it as a fault. "restore", "verify" and "forget_removed" do the same.
            throw ControlError(e.what());
        }
        out_->push(a);
    } else if (what == "restore") {
        try {
            // Parsed here for the log line, which also lets an unusable request fail before that
            // line is written. start_restore() gets the JSON itself, and the answer comes through
            // progress_to() with the last message.
            const RestoreRequest r = restore_request_from_json(req, host_.state().backup_dir);
            log_.add("info", fmt::format("Restoring {} into {}, as asked on the control socket.",
                                         log_text(r.path.empty() ? r.phone : r.phone + "/" + r.path),
                                         log_text(r.target.string())));
            start_restore(req, host_.state().backup_dir,
                          progress_to(out_, id));
        } catch (const std::runtime_error& e) {
            throw ControlError(e.what());
        }
    } else if (what == "verify") {
        try {
            const std::string backup_dir = host_.state().backup_dir;
            // Weakly: the check may outlive the front end's log.
            LogSink service_log = [fan = log_.weak_from_this()](const std::string& kind, const std::string& text) {
                if (const auto f = fan.lock()) f->add(kind, text);
            };
            start_verify(req, host_.store(), backup_dir, std::move(service_log),
                         progress_to(out_, id));
            // Logged after the start, so a check that is refused by an exception leaves no such
            // line.
            log_.add("info", "Checking every stored file, as asked on the control socket.");
        } catch (const std::runtime_error& e) {
            throw ControlError(e.what());
        }
    } else if (what == "forget_removed") {
        json a = ok_answer(id);
        try {
            const std::size_t n = forget_removed(req, host_.store(), host_.state().backup_dir);
            a["forgotten"] = n;
            if (n > 0) {
                log_.add("info", fmt::format("The digest index forgot {} removed, as asked on the control socket.",
                                             count_text(static_cast<std::int64_t>(n), "old copy", "old copies")));
            }
        } catch (const std::runtime_error& e) {
            throw ControlError(e.what());
        }
        out_->push(a);
    } else if (what == "stop") {
        // The answer is queued before the host is told to stop. ended_ makes feed() ask for a
        // close after the flush, and return false.
        out_->push(ok_answer(id));
        ended_ = true;
        host_.stop();
    } else {
        // At most 64 bytes are echoed. The cut may split a multi-byte character, which push() then
        // sends as a replacement character.
        throw ControlError(fmt::format("Unknown request \"{}\".", what.substr(0, 64)));
    }
}

}  // namespace drisk
