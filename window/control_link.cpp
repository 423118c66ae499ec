/*
 * Settles at start whether the window attaches to a running service or claims the control socket
 * itself, and later carries requests from the socket's side to the window. find_window_start tries
 * to connect, then to claim, until one of them decides. Once the window hosts the socket, publish
 * stores a copy of its state under mu_; readers take from that copy, and actions go onto the event
 * queue as ControlCall entries with their reply callbacks inside.
 */
#include "window/control_link.h"

#include "service/byte_text.h"
#include "service/count_text.h"
#include "service/log_text.h"
#include "control/service_host.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace drisk::window {
using namespace std::chrono_literals;

namespace {

// A service that holds the socket's lock but does not answer yet is starting
// (or ending); this is how long a window start waits for it to settle.
constexpr int SETTLE_TRIES = 10;
constexpr auto SETTLE_PAUSE = 300ms;
// A service that answers at all answers these at once.
constexpr auto QUICK_ANSWER = 5s;

}  // namespace

WindowStart find_window_start(bool bring_forward) {
    WindowStart out;
    // Connecting comes before claiming, so a service that answers is found first. Ten tries with
    // 300 ms pauses make about 3 s of sleeping, besides the time the calls themselves take.
    for (int attempt = 0; attempt < SETTLE_TRIES; ++attempt) {
        try {
            if (auto client = ControlClient::connect()) {
                client->set_answer_timeout(QUICK_ANSWER);
                // When show() returns false, the client is kept and handed over in `service`, just
                // as without bring_forward.
                if (bring_forward && client->show()) {
                    out.other_window_shown = true;
                } else {
                    out.service = std::move(client);
                }
                return out;
            }
        } catch (const ControlError& e) {
            out.problem = e.what();
            return out;
        }
        try {
            out.socket.emplace(claim_control_socket());
            return out;
        } catch (const ControlBusy&) {
            std::this_thread::sleep_for(SETTLE_PAUSE);
        } catch (const ControlError& e) {
            // Only a busy socket is worth another try; another failure ends the search, with its
            // text in `problem`.
            out.problem = e.what();
            return out;
        }
    }
    out.problem = "Another Drisk Server of this user holds the control socket but does not answer on it.";
    return out;
}

void WindowControlHost::publish(ServiceState state, std::shared_ptr<BackupServer> server) {
    MutexLock lk(mu_);
    state_ = std::move(state);
    server_ = std::move(server);
}

ServiceState WindowControlHost::state() {
    MutexLock lk(mu_);
    return state_;
}

std::vector<BackupInProgress> WindowControlHost::backups() {
    std::shared_ptr<BackupServer> server;
    {
        // The lock covers only the copying of the pointer. The copy keeps the server alive while
        // it is asked below, even if publish replaces it meanwhile, and a slow answer does not
        // hold up publish.
        MutexLock lk(mu_);
        server = server_;
    }
    return server ? backups_in_progress(*server) : std::vector<BackupInProgress>{};
}

std::shared_ptr<BackupStore> WindowControlHost::store() {
    std::shared_ptr<BackupServer> server;
    {
        MutexLock lk(mu_);
        server = server_;
    }
    return server ? server->store() : nullptr;
}

void WindowControlHost::new_code(ControlReply done) {
    events_->push(ControlCall{ControlCall::What::new_code, {}, std::move(done)});
}

void WindowControlHost::change_settings(const SettingsChange& change, ControlReply done) {
    events_->push(ControlCall{ControlCall::What::settings, change, std::move(done)});
}

void WindowControlHost::stop() { events_->push(ControlCall{ControlCall::What::stop, {}, {}}); }

bool WindowControlHost::show() {
    // True means that the call is queued; the window's thread takes it up later.
    events_->push(ControlCall{ControlCall::What::show, {}, {}});
    return true;
}

std::string backups_text(const std::vector<BackupInProgress>& backups) {
    std::string out;
    for (const BackupInProgress& b : backups) {
        // The label is added only while `out` is empty, so a second backup follows the first after
        // a space.
        out += fmt::format("{}{} from {}: {}, {} so far.", out.empty() ? "Backing up now: " : " ",
                           log_text(b.device), log_text(b.peer), count_text(b.files, "file", "files"),
                           byte_count_text(b.bytes));
    }
    return out;
}

}  // namespace drisk::window
