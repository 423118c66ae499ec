/*
 * Runs one BackupServer from the user's settings and answers the control socket's requests about
 * it. start() and change_settings() both build the server through _start while holding mu_, which
 * also covers the settings, the contact, the refusal and most callbacks. Backup reports go from
 * the server's observer to the records and then to the on_backup callback, and health rounds go to
 * their listeners, each under a lock of its own. The callbacks for state changes, stop and show
 * are copied under mu_ but called after it is released, so they may ask the host for its state.
 */
#include "control/service_host.h"

#include "service/access_code.h"
#include "core/host/addresses.h"
#include "core/folder/backup_folder_guard.h"
#include "service/log_text.h"
#include "core/records/phone_records.h"
#include "service/user_paths.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string_view>

namespace drisk {

std::vector<BackupInProgress> backups_in_progress(const BackupServer& server) {
    std::vector<BackupInProgress> out;
    for (const BackupProgress& b : server.backups_in_progress()) {
        // The start time goes out in whole seconds since the clock's epoch. The file count is new
        // plus changed: 5 new and 2 changed give 7.
        out.push_back({.device = b.device,
                       .peer = b.peer,
                       .started = std::chrono::duration_cast<std::chrono::seconds>(b.started.time_since_epoch()).count(),
                       .files = b.stats.new_files + b.stats.changed,
                       .bytes = b.stats.bytes});
    }
    return out;
}

namespace {

// Why the server restarts, for the log: what a face changed, old and new.
std::string restart_reason(const ServerSettings& was, const ServerSettings& now, bool was_running) {
    std::vector<std::string> parts;
    if (now.port != was.port) parts.push_back(fmt::format("port {} (was {})", now.port, was.port));
    if (now.backup_dir != was.backup_dir) {
        parts.push_back(fmt::format("the backup folder {} (was {})", log_text(now.backup_dir), log_text(was.backup_dir)));
    }
    if (now.name != was.name) parts.push_back(fmt::format("the name {} (was {})", log_text(now.name), log_text(was.name)));
    // Nothing differs when a face sends the values already in use, yet the server is restarted all
    // the same; the log then needs another wording.
    std::string what = parts.empty() ? std::string("its saved settings") : std::string();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Two parts read "a and b", three read "a, b and c".
        what += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    }
    return fmt::format("{} the server with {}, as asked.", was_running ? "Restarting" : "Starting", what);
}

// The benchmarks measure what the digest index costs by running the same
// build without it: DRISK_DIGEST_INDEX=off.
StoreOptions store_options() {
    StoreOptions options;
    const char* index = std::getenv("DRISK_DIGEST_INDEX");
    options.no_index = index != nullptr && std::string_view(index) == "off";
    return options;
}

}  // namespace

ServiceHost::ServiceHost(Settings cfg, LogSink log) : log_(std::move(log)), cfg_(std::move(cfg)) {}

ServiceHost::~ServiceHost() {
    // The watch goes first: its hooks call state() and store() on this object, so its thread must
    // be done before the members are destroyed.
    end_health_watch();
    stop_server();
}

void ServiceHost::watch_health(std::function<Settings()> settings, bool start_thread, Env& env) {
    // The old watch is ended before the new one is built, so that two never run side by side.
    end_health_watch();
    auto watch = std::make_unique<HealthWatch>(
        HealthWatch::Hooks{.folder = [this] { return std::filesystem::path(state().backup_dir); },
                           .settings = std::move(settings),
                           .store = [this] { return store(); }},
        log_, start_thread, [listeners = health_listeners_](const HealthRound& round) {
            // The lock is held while calling, so that forget_health can
            // promise no call after it returns.
            MutexLock lk(listeners->mu);
            // A listener must not call on_health or forget_health from here, since both take the
            // lock that is already held.
            for (const auto& [id, f] : listeners->each) f(round);
        },
        env);
    MutexLock lk(watch_mu_);
    watch_ = std::move(watch);
}

void ServiceHost::end_health_watch() {
    std::unique_ptr<HealthWatch> ending;
    {
        MutexLock lk(watch_mu_);
        ending = std::move(watch_);
    }
    // Joined outside the lock: a round under way may still ask for the state.
    ending.reset();
}

std::optional<HealthRound> ServiceHost::check_health() {
    MutexLock lk(watch_mu_);
    if (!watch_) return std::nullopt;
    // Run with watch_mu_ held, so end_health_watch waits for this check to finish before it can
    // take the watch away.
    return watch_->check();
}

std::uint64_t ServiceHost::on_health(HealthListener f) {
    MutexLock lk(health_listeners_->mu);
    const std::uint64_t id = health_listeners_->next++;
    health_listeners_->each.emplace(id, std::move(f));
    return id;
}

void ServiceHost::forget_health(std::uint64_t id) {
    MutexLock lk(health_listeners_->mu);
    health_listeners_->each.erase(id);
}

// The caller must hold mu_: contact_ is read here, and recorder_ and addresses_ are written. It
// either returns a started server or throws, after stopping the server if that was already
// running; storing the result in server_ is left to the caller.
std::shared_ptr<BackupServer> ServiceHost::_start(const ServerSettings& s) {
    auto server = BackupServer::create(s.backup_dir, s.port, s.code, s.name, log_);
    server->set_scrub_settings(s.scrub);
    server->set_store_options(store_options());
    server->set_contact(contact_);
    // A state folder that cannot be used costs the records, not the service.
    std::string state_problem = state_folder_problem();
    // Captures copies and shared pointers but not `this`, so a report that comes late does not
    // depend on the host still being there. Whether to record is settled now: a state folder that
    // becomes usable later counts only from the next start.
    server->set_backup_observer([dir = server->backup_dir(), record = state_problem.empty(), log = log_,
                                 forward = backup_forward_](const BackupReport& report) {
        // Recorded first: a face that hears of the end reads the records.
        std::exception_ptr not_recorded;
        // A report not yet decided is only forwarded; the records take a backup once its outcome
        // is known.
        if (record && report.decided) {
            try {
                const std::string note = record_backup(dir, report, sample_disk(dir, std::time(nullptr)));
                if (!note.empty()) log("warn", note);
            } catch (...) {
                not_recorded = std::current_exception();  // logged by the tracker, after the faces heard
            }
        }
        {
            // Under the lock, so that a face gone from on_backup is never called.
            MutexLock lk(forward->mu);
            if (forward->f) forward->f(report);
        }
        if (not_recorded) std::rethrow_exception(not_recorded);
    });
    try {
        // The folder is checked before the server starts and marked only once it has started, so a
        // failed start leaves no new mark. When the marking itself throws, the server is already
        // running and the handler below has to stop it.
        check_backup_folder(server->backup_dir());
        server->start();
        const std::string not_remembered = mark_backup_folder(server->backup_dir());
        if (state_problem.empty()) state_problem = not_remembered;
    } catch (...) {
        if (server->running()) server->stop();
        throw;
    }
    if (!state_problem.empty()) {
        log_("warn", state_folder_warning(state_problem));
    } else {
        // Leftovers of an earlier process are settled before this run's recorder is made, so its
        // own entries are not taken for cut-off ones.
        _recover_interrupted(server->backup_dir());
        recorder_ = std::make_unique<ProgressRecorder>(server, log_);
    }
    addresses_ = local_ipv4_addresses();
    return server;
}

void ServiceHost::_recover_interrupted(const std::filesystem::path& folder) {
    // The folder is this process's to serve now: backups another process
    // wrote down as under way were cut off with it.
    try {
        std::string note;
        const auto cut = recover_interrupted(folder, note);
        if (!note.empty()) log_("warn", note);
        for (const BackupReport& r : cut) {
            log_("warn", fmt::format("{}: a backup was cut off when the service ended unexpectedly; it is recorded "
                                     "as ended early, with {} new and {} changed files as last written down.",
                                     log_text(r.device), r.stats.new_files, r.stats.changed));
        }
    } catch (const std::exception& e) {
        // Failing here costs only the record of the old backups; the server just started keeps
        // running.
        log_("warn", fmt::format("Backups cut off by an unexpected end could not be recorded: {}", e.what()));
    }
}

void ServiceHost::start() {
    {
        MutexLock lk(mu_);
        server_ = _start(server_settings(cfg_));
    }
    // Called after the block has released mu_, because a listener that asks for state() takes that
    // lock again.
    _changed();
}

void ServiceHost::stop_server() {
    std::shared_ptr<BackupServer> server;
    std::unique_ptr<ProgressRecorder> recorder;
    {
        MutexLock lk(mu_);
        // Both are taken out under the lock and ended outside it, so state() and store() are not
        // held up while the server stops; they already see no server. A second call finds both
        // empty and does nothing.
        server = std::move(server_);
        recorder = std::move(recorder_);
    }
    recorder.reset();
    if (server && server->running()) server->stop();
}

void ServiceHost::use_settings(Settings cfg) {
    MutexLock lk(mu_);
    // Only stored: a running server keeps its old settings until the next start.
    cfg_ = std::move(cfg);
}

void ServiceHost::use_code(const std::string& code) {
    {
        MutexLock lk(mu_);
        // Goes into the settings held in memory and to the running server; unlike new_code(),
        // nothing is saved here.
        cfg_["code"] = code;
        if (server_) server_->set_code(code);
    }
    _changed();
}

std::shared_ptr<BackupServer> ServiceHost::server() const {
    MutexLock lk(mu_);
    return server_;
}

Settings ServiceHost::settings() const {
    MutexLock lk(mu_);
    return cfg_;
}

void ServiceHost::set_contact(std::string contact) {
    MutexLock lk(mu_);
    // Handed to a server only in _start, so one already running keeps the contact it was given.
    contact_ = std::move(contact);
}

void ServiceHost::refuse_changes(std::string why) {
    MutexLock lk(mu_);
    // An empty text allows changes again. Taking mu_ makes this wait for a change under way, and
    // later ones see the refusal.
    refusal_ = std::move(why);
}

void ServiceHost::on_state_changed(std::function<void()> f) {
    MutexLock lk(mu_);
    changed_ = std::move(f);
}

void ServiceHost::on_stop(std::function<void()> f) {
    MutexLock lk(mu_);
    stop_ = std::move(f);
}

void ServiceHost::on_show(std::function<bool()> f) {
    MutexLock lk(mu_);
    show_ = std::move(f);
}

void ServiceHost::on_backup(std::function<void(const BackupReport&)> f) {
    MutexLock lk(backup_forward_->mu);
    backup_forward_->f = std::move(f);
}

void ServiceHost::_changed() {
    std::function<void()> f;
    {
        MutexLock lk(mu_);
        f = changed_;
    }
    if (f) f();
}

ServiceState ServiceHost::state() {
    MutexLock lk(mu_);
    ServiceState s;
    s.pid = ::getpid();
    s.addresses = addresses_;
    // A server that exists but has stopped still describes itself here, with `running` false; the
    // settings are used only when there is no server.
    if (server_) {
        s.running = server_->running();
        s.port = server_->port();
        s.backup_dir = server_->backup_dir().string();
        s.name = server_->name();
        s.code = server_->code();
        return s;
    }
    // Not running: what the settings say, as far as they can be read.
    s.backup_dir = text_of(cfg_, "backup_dir");
    s.name = text_of(cfg_, "name");
    s.code = text_of(cfg_, "code");
    std::int64_t port = 0;
    // A port that is not a whole number is left at ServiceState's default instead of failing the
    // whole answer.
    if (parse_whole_number(text_of(cfg_, "port"), port)) s.port = port;
    return s;
}

std::vector<BackupInProgress> ServiceHost::backups() {
    // The shared pointer keeps this server alive through the query even if change_settings()
    // replaces it meanwhile.
    const auto server = this->server();
    return server ? backups_in_progress(*server) : std::vector<BackupInProgress>{};
}

void ServiceHost::new_code(ControlReply done) {
    std::string error;
    // Checked under the lock a stop takes too: nothing starts after it.
    {
        MutexLock lk(mu_);
        if (!refusal_.empty()) {
            error = refusal_;
        } else {
            Settings next = cfg_;
            next["code"] = new_access_code();
            try {
                save_config(next);  // first: a code that was not saved would be lost at the next start
                cfg_ = std::move(next);
                if (server_) server_->set_code(cfg_["code"].get<std::string>());
            } catch (const std::exception& e) {
                error = fmt::format("The new code could not be saved, so the old one stays: {}", e.what());
            }
        }
    }
    if (error.empty()) {
        log_("info", "A new access code was made; phones need the new one.");
        _changed();
    }
    // An empty error means success. No lock of the host is held by now, so the reply may call back
    // into it.
    done(error);
}

void ServiceHost::change_settings(const SettingsChange& change, ControlReply done) {
    std::string error;
    // Checked under the lock a stop takes too: nothing starts after it.
    {
        MutexLock lk(mu_);
        if (!refusal_.empty()) {
            error = refusal_;
        } else {
            // Changes go into a copy, and cfg_ keeps the old settings until the new server has
            // started; the way back below depends on that.
            Settings next = cfg_;
            if (change.port) next["port"] = *change.port;
            if (change.backup_dir) next["backup_dir"] = expand_and_absolute(*change.backup_dir).string();
            if (change.name) next["name"] = *change.name;
            try {
                // Settings that cannot be used throw here, before the running server is touched,
                // so it carries on as it was.
                const ServerSettings wanted = server_settings(next);
                // Chosen by the user in a face, as with --dir: it may start anew.
                if (change.backup_dir) confirm_backup_folder(wanted.backup_dir);
                const bool was_running = server_ && server_->running();
                log_("info", restart_reason(server_settings(cfg_), wanted, was_running));
                // The old server has to stop first: when only the name changes, the new one wants
                // the same port and folder.
                if (was_running) server_->stop();
                server_.reset();
                recorder_.reset();
                try {
                    server_ = _start(wanted);
                } catch (const std::exception& e) {
                    error = e.what();
                    try {
                        // The old settings are tried again so that a bad choice does not leave the
                        // user without a service. `error` stays set even when this works, so the
                        // new settings are neither adopted nor saved.
                        server_ = _start(server_settings(cfg_));
                    } catch (const std::exception& again) {
                        error += fmt::format(" The previous settings could not be used again either: {}", again.what());
                    }
                }
                if (error.empty()) {
                    cfg_ = std::move(next);
                    try {
                        // A failed save does not undo the change: the face gets an error, but the
                        // server goes on with the new settings until a later start reads the old
                        // file.
                        save_config(cfg_);
                    } catch (const std::exception& e) {
                        error = fmt::format("The new settings are in use but could not be saved: {}", e.what());
                    }
                }
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
    }
    // Announced on failure too, since the server may have been restarted with the old settings or
    // be gone altogether.
    _changed();
    done(error);
}

void ServiceHost::stop() {
    std::function<void()> f;
    {
        MutexLock lk(mu_);
        f = stop_;
    }
    // Does not stop the server itself: the front end's callback decides how to end, and without
    // one the request does nothing.
    if (f) f();
}

bool ServiceHost::show() {
    std::function<bool()> f;
    {
        MutexLock lk(mu_);
        f = show_;
    }
    // False also when no front end has set a callback, so the asker learns that nothing was shown.
    return f ? f() : false;
}

std::shared_ptr<BackupStore> ServiceHost::store() {
    MutexLock lk(mu_);
    // Null without a server, which forget_removed takes as the sign to work on the folder's own
    // index.
    return server_ ? server_->store() : nullptr;
}

}  // namespace drisk
