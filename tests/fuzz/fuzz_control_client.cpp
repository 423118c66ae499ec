// Fuzzes what a face reads from the control socket: the service's hello,
// answers and events, arriving in pieces of varying size and cut off
// anywhere. Whatever comes, a client call must end with its result or a
// ControlError for the user, never another exception, a crash or a hang.
#include "control/control_client.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
using namespace std::chrono_literals;
using json = nlohmann::json;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz-control-client: %s\n", what);
    std::abort();
}

// One face's use of a client, picked by the input.
void use(drisk::ControlClient& c, std::uint8_t how) {
    switch (how % 8) {
        case 0:
            (void)c.state();
            (void)c.code();
            break;
        case 1:
            (void)c.phones();
            (void)c.backups();
            break;
        case 2:
            (void)c.new_code();
            (void)c.change_settings({.port = 48621, .backup_dir = "/srv/b", .name = "Desk"});
            break;
        case 3:
            (void)c.show();
            c.stop();
            break;
        case 4:
            c.request({{"request", "restore"}}, [](const json& e) {
                if (!e.is_object() || !e.contains("event")) fail("handed on an event that is none");
            });
            break;
        default:
            c.subscribe(how % 2 == 1);
            for (int i = 0; i < 64; ++i) {
                const auto e = c.next_event(0ms);
                if (!e) break;
                if (!e->is_object() || !e->contains("event")) fail("handed out an event that is none");
            }
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte: the pieces the service's bytes arrive in (1 to 256
    // bytes each); the second: what the face asks.
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const std::uint8_t how = data[1];
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    // Packets keep the pieces apart on the client's side; whatever does not
    // fit into the socket at once is cut off, as a service that died would.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) fail("no socket pair");
    drisk::Socket client_end(pair[0]);
    drisk::Socket service_end(pair[1]);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::string_view part = std::string_view(bytes).substr(at, piece);
        if (::send(service_end.get(), part.data(), part.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(service_end.get(), SHUT_WR);  // nothing more comes: no read waits

    try {
        auto c = drisk::ControlClient::greet(std::move(client_end), 1s);
        if (!c) return 0;
        c->set_answer_timeout(1s);
        use(*c, how);
    } catch (const drisk::ControlError&) {
        // What the user is told; the face goes on.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz-control-client: %s\n", e.what());
        fail("an exception other than ControlError came out of the client");
    }
    return 0;
}
