// Fuzzes the control protocol's request handling with whatever a local
// client may send, cut into pieces of varying size: it must never crash or
// hang, every line it sends back must be one JSON object that answers or
// tells, and what it queues stays within its bound.
#include "control/control_protocol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
using json = nlohmann::json;

[[noreturn]] void fail(const char* what, const std::string& line = {}) {
    std::fprintf(stderr, "fuzz-control: %s %s\n", what, line.c_str());
    std::abort();
}

class FakeHost final : public drisk::ControlHost {
public:
    drisk::ServiceState state() override {
        return {true, 1, 48620, "/nonexistent/drisk-fuzz-backups", "Box", {"192.0.2.1"}, "ABCD-EFGH-JKMN"};
    }
    std::vector<drisk::BackupInProgress> backups() override { return {{"Pixel", "127.0.0.1", 1, 2, 3}}; }
    void new_code(drisk::ControlReply done) override { done(""); }
    void change_settings(const drisk::SettingsChange& change, drisk::ControlReply done) override {
        done(change.port == 2 ? "refused" : "");
    }
    void stop() override {}
    bool show() override { return false; }
};

// Takes every whole line queued so far and checks it.
void drain(drisk::ControlOutbox& out) {
    if (out.size() > drisk::CONTROL_MAX_QUEUED) fail("queued past the bound");
    std::string text = out.peek(out.size());
    out.consume(text.size());
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = text.substr(start, nl - start);
        const json j = json::parse(line, nullptr, false);
        if (!j.is_object()) fail("sent a line that is not a JSON object:", line);
        if (j.contains("ok") == j.contains("event")) fail("sent neither an answer nor an event:", line);
        if (j.contains("ok") && !j["ok"].get<bool>() && !j["error"].is_string()) fail("a refusal without its text");
    }
    if (start != text.size()) fail("sent a line without its end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FakeHost host;
    static drisk::LogFanOut log(8);
    static const bool seeded = [] {
        log.add("ok", "Listening on port 48620.");
        return true;
    }();
    (void)seeded;
    if (size == 0) return 0;
    // The first byte: how the bytes arrive (pieces of 1 to 256 bytes).
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto out = std::make_shared<drisk::ControlOutbox>();
    {
        drisk::ControlSession session(host, log, out);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const bool goes_on = session.feed(std::string_view(bytes).substr(at, piece));
            if (session.subscribed()) log.add("info", "a line while subscribed");
            drain(*out);
            if (!goes_on) {
                if (!out->closing()) fail("ended without closing");
                break;
            }
        }
    }
    log.add("info", "after the session");  // its subscription went with it
    drain(*out);
    return 0;
}
