/*
 * Claims the control socket for one process per user and serves it from one thread. A claim takes
 * a file lock, writes the PID into the lock file and only then replaces the socket file, so
 * holding the lock is what makes a process the running service. The server thread then loops over
 * poll: it accepts, reads requests into sessions, sends what their outboxes hold, hands events to
 * subscribers and lastly drops finished clients. Other threads reach that loop through a flag, a
 * locked list of reports or a client's outbox, followed by a write to an eventfd. The client list
 * belongs to the loop alone and needs no lock.
 */
#include "control/control_server.h"

#include "core/folder/backup_folder_guard.h"
#include "service/errors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>

namespace drisk {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The error number is a parameter so that a caller can save errno before cleaning up, as
// claim_control_socket does around its unlink.
[[noreturn]] void fail(int err, const std::string& what, const fs::path& where) {
    throw ControlError(fmt::format("{} {}: {}", what, where.string(), os_error_text(err)));
}

// The socket's folder: only the user may enter it. An existing one must be
// a real folder of the user's own (not a link someone placed there).
void make_private_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) fail(ec.value(), "Cannot make the folder", dir.parent_path());
    // The last folder is made with mkdir, not create_directories, so that it is private from the
    // moment it exists. EEXIST goes on to the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "Cannot make the folder", dir);
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link fails S_ISDIR even when it points to a
    // folder of the user's own.
    if (::lstat(dir.c_str(), &st) != 0) fail(errno, "Cannot read the folder", dir);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw ControlError(fmt::format("{} is not a folder of this user; the control socket is not offered.",
                                       dir.string()));
    // Any group or other bit triggers the chmod: 0755 & 077 is 055, so it is tightened, while 0700
    // gives 0 and is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) fail(errno, "Cannot make private", dir);
}

// A path as long as sun_path is already refused, because the copy includes the terminating zero.
// With the 108 bytes Linux has there, 107 characters still fit.
sockaddr_un address_of(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof addr.sun_path)
        throw ControlError(fmt::format("The control socket's path {} is longer than a socket path may be.", p));
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

// Returns 0 when the file is empty, unreadable or does not start with a number; callers then leave
// the PID out of their message. At most 31 bytes are read, so the zeroed buffer stays terminated.
std::int64_t pid_in(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    return std::strtoll(buf, nullptr, 10);
}

// The kernel supplies these credentials, not the client. The -1 for a failure can't equal a real
// user ID, since those are unsigned and widened to 64 bits, so the caller's comparison refuses the
// connection.
std::int64_t peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return cred.uid;
}

// A best-effort line to a socket about to be closed.
void say_and_close(Socket& s, const std::string& error) {
    const std::string line = json{{"ok", false}, {"error", error}}.dump() + "\n";
    (void)::send(s.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    s.reset();
}

// Members are destroyed in reverse order: the session goes first, while its outbox and socket
// still exist. Setting gone only marks the client; the end of the round in _run erases it.
struct Client {
    Socket socket;
    std::shared_ptr<ControlOutbox> out;
    std::unique_ptr<ControlSession> session;
    bool gone = false;
};

// A client that has asked this much and not read its answers is not read
// from until it does.
constexpr std::size_t READ_PAUSE_QUEUED = 1024 * 1024;
constexpr auto BACKUPS_EVERY = std::chrono::seconds(1);

}  // namespace

fs::path control_dir() {
    // An unset, empty or relative value falls through to the next choice.
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r == '/') return fs::path(r) / "drisk-server";
    const fs::path run_user = fmt::format("/run/user/{}", ::geteuid());
    struct stat st {};
    if (::lstat(run_user.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
        return run_user / "drisk-server";
    return state_dir() / "run";
}

fs::path control_socket_path() { return control_dir() / "control"; }

// Gives one or two places. When control_dir() has itself fallen back to the state folder, both
// paths are equal and the second is left out.
std::vector<fs::path> control_socket_candidates() {
    std::vector<fs::path> out = {control_socket_path()};
    const fs::path fallback = state_dir() / "run" / "control";
    if (fallback != out.front()) out.push_back(fallback);
    return out;
}

// The file is removed only by the object that holds the listener, so a failed claim leaves it
// alone. This body runs before the members are destroyed, so the lock is still held and no
// successor can have bound the path yet. The lock file stays: if it were deleted, two processes
// could each lock a different file of the same name.
ControlSocket::~ControlSocket() {
    if (listener_) ::unlink(path_.c_str());
}

ControlSocket claim_control_socket(const fs::path& path) {
    // Done first, so that a path that is too long fails before any folder or file is made.
    const sockaddr_un addr = address_of(path);
    make_private_folder(path.parent_path());

    ControlSocket s;
    const fs::path lock_path = path.string() + ".lock";
    // The lock belongs to the open file, so a child program that inherited the descriptor would
    // keep it held after the service ended; O_CLOEXEC prevents that.
    s.lock_ = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!s.lock_) fail(errno, "Cannot open", lock_path);
    // Never waits for the holder: EWOULDBLOCK means another process has the lock, and its PID is
    // read from the same file. Only an interrupted call is tried again.
    while (::flock(s.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) fail(errno, "Cannot lock", lock_path);
        const std::int64_t pid = pid_in(s.lock_.get());
        throw ControlBusy(pid, pid > 0 ? fmt::format("already running as PID {}", pid) : "already running");
    }
    const std::string pid = std::to_string(::getpid());
    // The old text is cut off first, since a shorter PID would leave digits behind: 99 written
    // over 12345 would read as 99345.
    if (::ftruncate(s.lock_.get(), 0) != 0 ||
        ::pwrite(s.lock_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        fail(errno, "Cannot write", lock_path);

    // Whoever held the lock before is gone: its socket file, if any, is stale.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "Cannot replace", path);
    Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) fail(errno, "Cannot make the control socket", path);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        fail(errno, "Cannot bind", path);
    s.path_ = path;  // from here on the file is ours to remove
    // The mode is set before listen: until then connections are refused, so nobody can get in
    // while the file still has the permissions that the umask gave it.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
        // Saved because the unlink may overwrite errno. The unlink is needed here as listener_ is
        // still empty, so the destructor would not remove the file.
        const int err = errno;
        ::unlink(path.c_str());
        fail(err, "Cannot listen on", path);
    }
    s.listener_ = std::move(listener);
    return s;
}

// Looks for a service at the other candidates before claiming the first, which the claim checks by
// its own lock. Without this, a service started in the state folder and one in the runtime folder
// could run side by side.
ControlSocket claim_control_socket() {
    const auto places = control_socket_candidates();
    for (std::size_t i = 1; i < places.size(); ++i) {
        const fs::path lock_path = places[i].string() + ".lock";
        Fd lock(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!lock) continue;
        // A shared lock is refused while a service holds its exclusive one. If it is granted, no
        // service runs there, and the probe opens the file read-only and writes nothing to it.
        if (::flock(lock.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            const std::int64_t pid = pid_in(lock.get());
            throw ControlBusy(pid, pid > 0 ? fmt::format("already running as PID {}", pid) : "already running");
        }
    }
    return claim_control_socket(places.front());
}

// The thread starts last, once the eventfd is known to be good, because _run uses it from its
// first round.
ControlServer::ControlServer(ControlSocket socket, ControlHost& host, LogFanOut& log)
    : socket_(std::move(socket)), host_(host), log_(log), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw ControlError(fmt::format("Cannot make an eventfd: {}", os_error_text(errno)));
    thread_ = std::thread([this] { _run(); });
}

// The flag is set before the wake, so the woken thread sees it. The eventfd keeps its count, so a
// wake that arrives just before poll still ends that poll.
ControlServer::~ControlServer() {
    stopping_ = true;
    _wake();
    if (thread_.joinable()) thread_.join();
}

// Calls between two rounds merge into one "state" event, which carries the state as it is when the
// loop reads it.
void ControlServer::state_changed() {
    state_dirty_ = true;
    _wake();
}

void ControlServer::backup_reported(const BackupReport& report) {
    {
        MutexLock lk(reports_mu_);
        // Bounded like a client's queue: with no thread draining them (it
        // has stopped), the oldest reports are dropped, never the service.
        if (reports_.size() >= CONTROL_RECENT_LINES) reports_.erase(reports_.begin());
        reports_.push_back({{"event", "backup"}, {"backup", to_json(report)}});
    }
    _wake();
}

// The write adds to a counter, so many wakes cost one round. The result can be ignored: a write
// refused because the counter is full means that the descriptor is already readable.
void ControlServer::_wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void ControlServer::_run() {
    std::list<Client> clients;
    json last_backups = json::array();  // what a new subscriber was given too, at first
    auto next_backups = std::chrono::steady_clock::now();
    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    char buf[16 * 1024];

    while (!stopping_) {
        fds.clear();
        polled.clear();
        fds.push_back({wake_.get(), POLLIN, 0});
        fds.push_back({socket_.fd(), POLLIN, 0});
        bool any_subscribed = false;
        for (auto& c : clients) {
            short events = 0;
            const std::size_t queued = c.out->size();
            // A client that is closing or has 1 MiB queued is not read from, so its further
            // requests wait in the socket buffer.
            if (!c.out->closing() && queued < READ_PAUSE_QUEUED) events |= POLLIN;
            // Asked for only when something is queued; a writable socket would otherwise end every
            // poll at once and keep the loop spinning.
            if (queued > 0) events |= POLLOUT;
            fds.push_back({c.socket.get(), events, 0});
            polled.push_back(&c);
            any_subscribed = any_subscribed || c.session->subscribed();
        }
        // Progress of backups has to be asked for, so the loop wakes each second while someone
        // subscribes. With no subscriber it sleeps until a descriptor is ready.
        const int timeout = any_subscribed ? 1000 : -1;
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            log_.add("bad", fmt::format("The control socket stopped: {}", os_error_text(errno)));
            return;
        }
        // Reading resets the counter, without which poll would return at once from now on. It
        // comes before the flag and the reports are collected, so anything added after that
        // collection has a wake of its own left.
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t n = 0;
            (void)!::read(wake_.get(), &n, sizeof n);
        }
        if (stopping_) break;

        if ((fds[1].revents & POLLIN) != 0) {
            for (int i = 0; i < 8; ++i) {  // a few per round: the others get their turn in between
                Socket s(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!s) break;
                const std::int64_t uid = peer_uid(s.get());
                if (uid != static_cast<std::int64_t>(::geteuid())) {
                    log_.add("warn", fmt::format("Refused a control connection from user ID {}.", uid));
                    continue;  // closed without a word
                }
                if (clients.size() >= CONTROL_MAX_CLIENTS) {
                    say_and_close(s, fmt::format("The service already has {} control connections.",
                                                 CONTROL_MAX_CLIENTS));
                    continue;
                }
                auto out = std::make_shared<ControlOutbox>([this] { _wake(); });
                auto session = std::make_unique<ControlSession>(host_, log_, out);
                // On this thread, between whole rounds: the list stays as it is.
                session->on_show_windows([&clients] {
                    bool shown = false;
                    for (auto& other : clients) {
                        if (other.gone || !other.session->window()) continue;
                        other.session->send_event({{"event", "show"}});
                        shown = true;
                    }
                    return shown;
                });
                // Adding to a std::list does not move the other clients, so the pointers in polled
                // stay valid. A new client is first polled in the next round.
                clients.push_back(Client{std::move(s), std::move(out), std::move(session)});
            }
        }

        for (std::size_t i = 0; i < polled.size(); ++i) {
            Client& c = *polled[i];
            // The first two entries of fds are the eventfd and the listener, so client 0 is at
            // index 2.
            const short re = fds[i + 2].revents;
            if ((re & POLLIN) != 0) {
                const ssize_t n = ::recv(c.socket.get(), buf, sizeof buf, 0);
                if (n > 0) {
                    // The result is not used here: the sweep that ends the round decides from
                    // gone, overflowed() and closing().
                    c.session->feed(std::string_view(buf, static_cast<std::size_t>(n)));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    c.gone = true;
                }
            } else if ((re & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (re & POLLOUT) == 0) {
                c.gone = true;
            }
            if (!c.gone && (re & POLLOUT) != 0) {
                const std::string chunk = c.out->peek(64 * 1024);
                const ssize_t n = ::send(c.socket.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                // Only what the socket took is removed: if 65536 bytes are offered and 10000
                // taken, the other 55536 stay at the front for a later round.
                if (n > 0) c.out->consume(static_cast<std::size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EINTR) c.gone = true;
            }
        }

        // Backups in progress, to subscribers, when they have moved on.
        const auto now = std::chrono::steady_clock::now();
        // Cleared before the state is read, so a change during the read sets it again and leads to
        // another event.
        const bool state_dirty = state_dirty_.exchange(false);
        json state_event;
        json backups_event;
        try {
            if (state_dirty) state_event = {{"event", "state"}, {"state", to_json(host_.state())}};
            if (any_subscribed && now >= next_backups) {
                // Moved on before the host is asked, so a host that throws is not asked again in
                // every round.
                next_backups = now + BACKUPS_EVERY;
                json list = json::array();
                for (const auto& b : host_.backups()) list.push_back(to_json(b));
                // Unchanged counts send nothing. When the last backup ends, the list turns empty,
                // differs from the last one and is sent once as an empty array.
                if (list != last_backups) {
                    last_backups = list;
                    backups_event = {{"event", "backups"}, {"backups", std::move(list)}};
                }
            }
        } catch (const std::exception& e) {
            // The host could not say: subscribers miss this round, the
            // socket goes on serving.
            log_.add("bad", fmt::format("The service's state could not be read for the control socket: {}", e.what()));
        }
        const bool state_known = !state_event.is_null();
        std::vector<json> reports;
        {
            // The swap keeps the lock short: threads that report a backup never wait for the
            // sending. Reports taken while nobody subscribes are dropped.
            MutexLock lk(reports_mu_);
            reports.swap(reports_);
        }
        for (auto& c : clients) {
            if (!c.session->subscribed()) continue;
            if (state_known) c.session->send_event(state_event);
            if (!backups_event.is_null()) c.session->send_event(backups_event);
            for (const json& r : reports) c.session->send_event(r);
        }

        // The one place where clients are erased, after all use of the pointers in polled. A
        // closing client stays until its outbox is empty, so its last answer gets out; an
        // overflowed one goes at once, with its queue.
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->out->overflowed() && !it->gone) {
                log_.add("warn", "A control connection did not read what it was sent and was closed.");
            }
            if (it->gone || it->out->overflowed() || (it->out->closing() && it->out->size() == 0)) {
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Backups that ended as the service stopped reach subscribers too; then
    // the last answers (the one to "stop" above all) and events go out if
    // they fit at once.
    std::vector<json> reports;
    {
        MutexLock lk(reports_mu_);
        reports.swap(reports_);
    }
    for (auto& c : clients) {
        if (!c.session->subscribed()) continue;
        for (const json& r : reports) c.session->send_event(r);
    }
    for (auto& c : clients) {
        // One attempt of at most 64 KiB for each client, without waiting, so a client that does
        // not read can't hold up the join in the destructor.
        const std::string rest = c.out->peek(64 * 1024);
        if (!c.gone && !rest.empty()) (void)::send(c.socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

}  // namespace drisk
