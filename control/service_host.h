#pragma once
// A front end's running service as the control socket sees it: the settings
// record, the current BackupServer and what the faces may do to it (new
// code, changed settings, stop), and the one health watch of the folder it
// serves. Used by the console; a window that runs the server itself may use
// it too, or implement ControlHost on its own thread.
//
// Threads: every method is safe from any thread; one lock guards the record
// and the server, and restarts run under it (a restart takes as long as
// BackupServer::stop and start). Callbacks run without the lock held.
#include "service/backup_server.h"
#include "control/control_protocol.h"
#include "core/health/health_watch.h"
#include "core/records/progress_recorder.h"
#include "core/settings/settings.h"
#include "service/thread_annotations.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

// The backups under way on `server` with their counts so far. The hook
// where the service's own tracker of sessions plugs in.
std::vector<BackupInProgress> backups_in_progress(const BackupServer& server);

class ServiceHost final : public ControlHost {
public:
    // `log` goes to every server this host builds.
    ServiceHost(Settings cfg, LogSink log);
    ~ServiceHost() override;

    // Builds and starts the server from the record: the folder checked
    // against a lost disk, marked after the start. Throws what the start
    // throws (std::runtime_error with the user's text); then not running.
    void start() EXCLUDES(mu_);
    // Stops the server (if any). Connections finish on their own.
    void stop_server() EXCLUDES(mu_);
    // The record that the next start uses and that changes are saved into:
    // a face that saves the settings itself hands over what it saved.
    void use_settings(Settings cfg) EXCLUDES(mu_);
    // Replaces the access code of the record and of the running server, for
    // a face that makes, saves and logs the new code itself.
    void use_code(const std::string& code) EXCLUDES(mu_);
    std::shared_ptr<BackupServer> server() const EXCLUDES(mu_);
    Settings settings() const EXCLUDES(mu_);

    // Where faces reach this service (its control socket), written into
    // the backup folder's lock for faces of another session.
    void set_contact(std::string contact) EXCLUDES(mu_);

    // From now on new codes and settings are refused with `why`: the
    // service is ending, and its faces may still hear it end.
    void refuse_changes(std::string why) EXCLUDES(mu_);

    // Called after the state changed (new code, restart): the control
    // server's state_changed(), the window's refresh.
    void on_state_changed(std::function<void()> f) EXCLUDES(mu_);
    // What "stop" and "show" do; stop must not wait for the service to end.
    void on_stop(std::function<void()> f) EXCLUDES(mu_);
    void on_show(std::function<bool()> f) EXCLUDES(mu_);
    // Each report of a backup (see BackupReport), on a service thread: the
    // control server's backup_reported(). Once this returns after a change,
    // the previous callback is never called again.
    void on_backup(std::function<void(const BackupReport&)> f);

    // ---- the health watch of the folder this host serves (one per host)
    //
    // Started by the face that runs the service: `settings` gives the record
    // as it is now (re-read each round), `env` the clocks. With `start_thread`
    // the rounds run on the watch's own thread (see HealthWatch); without,
    // only when check_health() is called (a face's own timer). Its lines go
    // to this host's log; its old-copy thinning forgets through the running
    // server's index. Called again, it replaces the watch.
    void watch_health(std::function<Settings()> settings, bool start_thread = true, Env& env = Env::system())
        EXCLUDES(watch_mu_, mu_);
    // Ends the watch, waiting for a round under way; before the host ends.
    void end_health_watch() EXCLUDES(watch_mu_);
    // One round now, on the caller's thread; not while the watch runs its
    // own thread. None when no watch was started. Throws as HealthWatch::check.
    std::optional<HealthRound> check_health() EXCLUDES(watch_mu_);
    // Each round, as values (the phones' health, the disk, the notices due,
    // the settings' problems, the thinning), on the thread that ran it; the
    // id is for forget_health. Once forget_health returns, `f` is never
    // called again; `f` itself must not call on_health or forget_health.
    std::uint64_t on_health(HealthListener f) EXCLUDES(health_listeners_->mu);
    void forget_health(std::uint64_t id) EXCLUDES(health_listeners_->mu);

    ServiceState state() override EXCLUDES(mu_);
    std::vector<BackupInProgress> backups() override EXCLUDES(mu_);
    void new_code(ControlReply done) override EXCLUDES(mu_);
    void change_settings(const SettingsChange& change, ControlReply done) override EXCLUDES(mu_);
    void stop() override EXCLUDES(mu_);
    bool show() override EXCLUDES(mu_);
    std::shared_ptr<BackupStore> store() override EXCLUDES(mu_);

private:
    std::shared_ptr<BackupServer> _start(const ServerSettings& s) REQUIRES(mu_);
    void _changed() EXCLUDES(mu_);
    void _recover_interrupted(const std::filesystem::path& folder);

    const LogSink log_;
    // Apart from mu_: a report can come from a connection that a restart
    // under mu_ is waiting for.
    struct BackupForward {
        Mutex mu;
        std::function<void(const BackupReport&)> f GUARDED_BY(mu);
    };
    const std::shared_ptr<BackupForward> backup_forward_ = std::make_shared<BackupForward>();
    // Apart from mu_: a round calls back into state() and store().
    struct HealthListeners {
        Mutex mu;
        std::uint64_t next GUARDED_BY(mu) = 1;
        std::map<std::uint64_t, HealthListener> each GUARDED_BY(mu);
    };
    const std::shared_ptr<HealthListeners> health_listeners_ = std::make_shared<HealthListeners>();
    Mutex watch_mu_;
    std::unique_ptr<HealthWatch> watch_ GUARDED_BY(watch_mu_);
    mutable Mutex mu_;
    Settings cfg_ GUARDED_BY(mu_);
    std::shared_ptr<BackupServer> server_ GUARDED_BY(mu_);
    std::vector<std::string> addresses_ GUARDED_BY(mu_);
    std::function<void()> changed_ GUARDED_BY(mu_);
    std::function<void()> stop_ GUARDED_BY(mu_);
    std::function<bool()> show_ GUARDED_BY(mu_);
    std::string contact_ GUARDED_BY(mu_);
    std::string refusal_ GUARDED_BY(mu_);  // why changes are refused, when they are
    std::unique_ptr<ProgressRecorder> recorder_ GUARDED_BY(mu_);  // the running server's backups under way
};

}  // namespace drisk
