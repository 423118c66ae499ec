#pragma once
// The window and the control socket. A window either shows a service that
// already runs (the console, a user service) and acts on it through the
// socket, or runs the server itself and offers the socket to the other faces
// (`drisk-server --status`, a second start of the window), so that one user
// has one service and one window.
#include "service/backup_server.h"
#include "control/control_client.h"
#include "control/control_server.h"
#include "window/event_queue.h"
#include "service/thread_annotations.h"

#include <memory>
#include <optional>
#include <string>

namespace drisk::window {

// How a window starts, found before it is built.
struct WindowStart {
    std::optional<ControlSocket> socket;          // claimed: the window runs the service and hosts the socket
    std::unique_ptr<ControlClient> service;       // a service of this user answered: show it
    bool other_window_shown = false;              // another window runs the service and came to the front
    std::string problem;                          // why the window has neither (it runs on its own)
};

// Asks the service of this user, if one answers; else claims the socket.
// With `bring_forward`, a service run by another window is asked to show
// it (a second start of the window) instead of being attached to. Waits at
// most a few seconds for a service that is just starting.
WindowStart find_window_start(bool bring_forward);

// What the control socket sees of a window that runs the server itself.
// The window's thread keeps a copy of what it shows (publish); the socket's
// thread reads that copy, and every action is posted on the window's queue
// and carried out on the window's thread, which answers through `done`.
class WindowControlHost final : public ControlHost {
public:
    explicit WindowControlHost(std::shared_ptr<EventQueue> events) : events_(std::move(events)) {}

    // From the window's thread, whenever what it shows changed.
    void publish(ServiceState state, std::shared_ptr<BackupServer> server) EXCLUDES(mu_);

    ServiceState state() override EXCLUDES(mu_);
    std::vector<BackupInProgress> backups() override EXCLUDES(mu_);
    void new_code(ControlReply done) override;
    void change_settings(const SettingsChange& change, ControlReply done) override;
    void stop() override;
    bool show() override;
    std::shared_ptr<BackupStore> store() override EXCLUDES(mu_);

private:
    const std::shared_ptr<EventQueue> events_;
    Mutex mu_;
    ServiceState state_ GUARDED_BY(mu_);
    std::shared_ptr<BackupServer> server_ GUARDED_BY(mu_);
};

// The now line's text for backups under way on a service, e.g. "Backing up
// now: Pixel 8 from 192.168.1.34: 12 files, 3.4 MB so far."; empty when none.
std::string backups_text(const std::vector<BackupInProgress>& backups);

}  // namespace drisk::window
