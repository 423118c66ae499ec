#pragma once
// One phone's connection: the handshake, the command loop, and how it ends.
// It owns its socket, its Wire, its tally and its device name, and took its
// own copy of the access code when it was accepted; everything it stores
// goes through the backup folder's store.
//
// Threads: runs on the connection's own thread; shares only the store and
// the log sink, both safe to use from any thread.
#include "service/backup_tracker.h"
#include "service/intake_limits.h"
#include "service/log_sink.h"
#include "service/socket.h"
#include "service/stats.h"
#include "service/transport.h"
#include "service/store/backup_store.h"
#include "service/wire.h"

#include <memory>
#include <optional>
#include <string>

namespace drisk {

class Sha256;
class Upload;

class Session {
public:
    // The socket is shared with the intake, which may shut it down to make
    // room for another connection; it is closed when both let go.
    Session(std::shared_ptr<Socket> sock, std::string peer, std::string code, std::shared_ptr<BackupStore> store,
            LogSink log, IntakeLimits::Ticket ticket = {}, Env& env = Env::system());

    // The same over another transport (bytes in memory, for the fuzzer).
    Session(std::unique_ptr<Transport> transport, std::string peer, std::string code,
            std::shared_ptr<BackupStore> store, LogSink log, Env& env = Env::system());

    // The backups of this folder: the connection joins one once the phone
    // has proved the code and named itself, and reports its progress and
    // its end there; `observer` hears of a backup that this connection
    // starts. Without a tracker the session only logs.
    void set_tracker(std::shared_ptr<BackupTracker> tracker, BackupObserver observer) {
        tracker_ = std::move(tracker);
        observer_ = std::move(observer);
    }

    // Runs the connection to its end, logs how it ended, closes the socket.
    void run() { _serve(); }

private:
    void _serve();
    void _command_loop();
    void _check();
    void _put();
    void _refuse(std::string_view reason);
    void _receive_content(Upload* upload, std::size_t piece_size, Sha256& hash, bool& aborted, std::int64_t& received);

    std::shared_ptr<Socket> sock_;  // none over another transport
    std::unique_ptr<Transport> transport_;
    IntakeLimits::Ticket ticket_;
    const std::string peer_;
    const std::string code_;
    const std::shared_ptr<BackupStore> store_;
    const LogSink log_;
    Wire w_;
    Stats stats_;
    std::optional<std::string> device_;  // known once the phone proved the code
    std::string shown_device_;           // the device name as log lines show it
    std::shared_ptr<BackupTracker> tracker_;
    BackupObserver observer_;
    BackupTracker::Connection backup_;  // ended before the socket is closed

    // Logs the connection's last line, through its backup when it has one.
    void _finish(bool completed, const std::string& kind, const std::string& line, const std::string& early_reason);
};

}  // namespace drisk
