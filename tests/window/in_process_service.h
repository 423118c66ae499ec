#pragma once
// A service as `drisk-server --headless` runs it, in the test's process: the
// console's own ServiceHost and ControlServer on a real socket, with a real
// backup server on loopback, for windows to attach to.
#include "control/control_server.h"
#include "control/log_fan_out.h"
#include "control/service_host.h"

#include <atomic>
#include <memory>

namespace drisk::test {

class InProcessService {
public:
    explicit InProcessService(Settings cfg) : host_(std::move(cfg), fan_out_sink(log_)) {
        host_.start();
        control_ = std::make_unique<ControlServer>(claim_control_socket(), host_, *log_);
        host_.on_state_changed([c = control_.get()] { c->state_changed(); });
        host_.on_backup([c = control_.get()](const BackupReport& r) { c->backup_reported(r); });
        // The console ends on "stop"; here the test ends the service.
        host_.on_stop([this] { stop_asked_ = true; });
    }
    // Gone as a service that ends is: its socket first, then its server.
    ~InProcessService() {
        host_.on_backup({});
        host_.on_state_changed({});
        control_.reset();
        host_.stop_server();
    }
    InProcessService(const InProcessService&) = delete;
    InProcessService& operator=(const InProcessService&) = delete;

    ServiceHost& host() { return host_; }
    bool stop_asked() const { return stop_asked_; }

private:
    std::shared_ptr<LogFanOut> log_ = std::make_shared<LogFanOut>(CONTROL_RECENT_LINES);
    ServiceHost host_;
    std::unique_ptr<ControlServer> control_;
    std::atomic<bool> stop_asked_{false};
};

}  // namespace drisk::test
