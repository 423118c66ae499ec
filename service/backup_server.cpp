#include "service/backup_server.h"

#include "service/errors.h"
#include "service/lan_address.h"
#include "service/protocol.h"
#include "service/session.h"
#include "service/sized_thread.h"
#include "service/user_paths.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace drisk {
namespace fs = std::filesystem;

namespace {

constexpr double LOOP_WAKE_SECONDS = 0.5;
constexpr auto LOOP_JOIN_LIMIT = std::chrono::seconds(2);

// A connection's thread: the session, the store's calls below it, OpenSSL,
// ICU and fmt. Sampled over 200 phones at once (the stack mappings'
// resident pages, every 50 ms), the deepest reached 12 KiB; content passes
// through the heap, never the stack. 256 KiB is twenty times that, and
// 256 connections reserve 64 MiB of address space instead of 2 GiB at the
// default 8 MiB.
constexpr std::size_t CONNECTION_STACK = 256 * 1024;

// The system's text, with its errno kept for a better message where it helps.
struct SocketError : std::runtime_error {
    explicit SocketError(int e) : std::runtime_error(os_error_text(e)), err(e) {}
    int err;
};

[[noreturn]] void throw_os(int err) { throw SocketError(err); }

Socket open_bound_socket(int type, int port) {
    Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!s) throw_os(errno);
    const int one = 1;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw_os(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw_os(errno);
    return s;
}

// One sentence that names the backup folder as the cause, from the store's
// text ("Not a directory: <folder>", "Cannot write to the backup folder
// <folder>: ...") without naming the folder twice.
std::string folder_problem(const std::string& folder, std::string reason) {
    if (reason.ends_with(": " + folder)) reason.resize(reason.size() - folder.size() - 2);
    if (reason.find("backup folder") != std::string::npos) return reason + ".";
    return fmt::format("The backup folder {} cannot be used: {}.", folder, reason);
}

}  // namespace

std::shared_ptr<BackupServer> BackupServer::create(const std::string& backup_dir, std::int64_t port, std::string code,
                                                   std::string name, LogSink log, Env& env) {
    return std::shared_ptr<BackupServer>(new BackupServer(expand_and_absolute(backup_dir), port, std::move(code),
                                                          std::move(name), std::move(log), env));
}

BackupServer::BackupServer(fs::path backup_dir, std::int64_t port, std::string code, std::string name, LogSink log,
                           Env& env)
    : backup_dir_(std::move(backup_dir)), port_(port), name_(std::move(name)), log_(std::move(log)), env_(env),
      tracker_(BackupTracker::for_folder(backup_dir_, env)), code_(std::move(code)) {}

BackupServer::~BackupServer() = default;

std::string BackupServer::code() const {
    MutexLock lk(code_mu_);
    return code_;
}

void BackupServer::set_code(std::string code) {
    MutexLock lk(code_mu_);
    code_ = std::move(code);
}

void BackupServer::start() {
    if (running_) return;
    if (port_ < 1 || port_ > 65535) throw std::runtime_error(fmt::format("port {} is outside 1 to 65535", port_));

    std::shared_ptr<BackupStore> store;
    try {
        store = BackupStore::open(backup_dir_, env_, store_options_);
    } catch (const StorageError& e) {
        throw BackupFolderError(folder_problem(backup_dir_.string(), e.what()));
    }
    // Before the port: a second server of the folder is told who serves it,
    // whatever port it asked for.
    std::shared_ptr<ServingLock> serving;
    try {
        serving = ServingLock::take(store->folder_fd(), backup_dir_, contact_);
    } catch (const StorageError& e) {
        throw BackupFolderError(folder_problem(backup_dir_.string(), e.what()));
    }
    if (!serving) {
        log_("warn", fmt::format("The backup folder {} cannot be locked on its file system: a second server of it "
                                 "would not be refused.",
                                 backup_dir_.string()));
    }

    Socket tcp;
    try {
        tcp = open_bound_socket(SOCK_STREAM, static_cast<int>(port_));
    } catch (const SocketError& e) {
        // Say which port and what to do, not only the system's words.
        if (e.err == EADDRINUSE) {
            // This user's own service would have been found before a start;
            // the holder is another program, or another user's.
            throw PortBusyError(fmt::format("Port {} is in use by another program.", port_));
        }
        if (e.err == EACCES && port_ < 1024) {
            throw std::runtime_error(fmt::format("Port {} is reserved for the system; choose a port from 1024 to 65535",
                                                 port_));
        }
        throw;
    }
    if (::listen(tcp.get(), SOMAXCONN) != 0 || !set_socket_timeout(tcp.get(), LOOP_WAKE_SECONDS)) throw_os(errno);

    Socket udp;
    try {
        udp = open_bound_socket(SOCK_DGRAM, static_cast<int>(port_));
        if (!set_socket_timeout(udp.get(), LOOP_WAKE_SECONDS)) throw_os(errno);
    } catch (const std::runtime_error& e) {
        udp.reset();
        log_("warn", fmt::format("Discovery is off (UDP port {} busy: {}). Enter this computer's address in the app "
                                 "instead.",
                                 port_, e.what()));
    }

    tcp_ = std::make_shared<Socket>(std::move(tcp));
    if (udp) udp_ = std::make_shared<Socket>(std::move(udp));
    serving_ = std::move(serving);
    running_ = true;
    tracker_->server_started();
    counted_ = true;
    try {
        _start_loop([self = shared_from_this(), tcp = tcp_, store, observer = observer_,
                     limits = limits_] { self->_accept_loop(tcp, store, observer, limits); });
        if (udp_) _start_loop([self = shared_from_this(), udp = udp_] { self->_discovery_loop(udp); });
        scrub_ = std::make_shared<Scrub>(store, scrub_settings_, log_, env_);
        // Waited for like the loops: it lets go of the store (and may close
        // its index) before stop() returns, not while the process ends.
        _start_loop([scrub = scrub_] { scrub->run(); });
        MutexLock lk(store_mu_);
        store_ = store;
    } catch (const std::system_error& e) {
        stop();
        throw std::runtime_error(fmt::format("could not start the service threads: {}", e.what()));
    }
    log_("ok", fmt::format("Listening on port {}. Saving to {}", port_, backup_dir_.string()));
}

std::shared_ptr<BackupStore> BackupServer::store() const {
    MutexLock lk(store_mu_);
    return store_;
}

void BackupServer::_start_loop(std::function<void()> body) {
    const std::shared_ptr<Loops> loops = loops_;
    {
        MutexLock lk(loops->mu);
        ++loops->running;
    }
    try {
        std::thread([body = std::move(body), loops]() mutable {
            body();
            body = nullptr;  // lets go of the socket: closed here unless stop() still holds it
            {
                MutexLock lk(loops->mu);
                --loops->running;
            }
            loops->ended.notify_all();
        }).detach();
    } catch (...) {
        MutexLock lk(loops->mu);
        --loops->running;
        throw;
    }
}

void BackupServer::stop() {
    running_ = false;
    // Wake both loops now rather than at their next time-out.
    // The sockets stay open while this reference holds them, so waking a
    // loop can never touch a descriptor that was closed and reused.
    if (tcp_) ::shutdown(tcp_->get(), SHUT_RDWR);
    if (udp_) ::shutdown(udp_->get(), SHUT_RDWR);
    if (scrub_) scrub_->stop();
    scrub_.reset();
    {
        MutexLock lk(store_mu_);
        store_.reset();
    }
    {
        MutexLock lk(loops_->mu);
        const SteadyTime until = env_.steady() + LOOP_JOIN_LIMIT * static_cast<int>(loops_->running);
        while (loops_->running > 0 && env_.wait_until(loops_->ended, loops_->mu, until)) {
        }
    }
    tcp_.reset();
    udp_.reset();
    loops_ = std::make_shared<Loops>();
    if (counted_) {
        counted_ = false;
        tracker_->server_stopped();
    }
    serving_.reset();
    log_("info", "Server stopped.");
}

void BackupServer::_accept_loop(const std::shared_ptr<Socket>& listener, const std::shared_ptr<BackupStore>& store,
                                const BackupObserver& observer, const std::shared_ptr<IntakeLimits>& limits) {
    while (running_) {
        limits->log_cuts(log_);  // the end of a flood is said too, at the next wake-up
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        auto conn = std::make_shared<Socket>(::accept4(listener->get(), reinterpret_cast<sockaddr*>(&addr), &len,
                                                       SOCK_CLOEXEC));
        if (!*conn) {
            // Time-outs are the loop's wake-ups; an aborted handshake is the peer's business.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: connections that end free them,
            // so pause instead of refusing every phone until a restart.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return;
        }
        if (!running_) return;
        const std::string peer = peer_address_text(addr);
        if (!is_lan_address(peer)) {
            log_("warn", fmt::format("Refused {}: not a local network address.", peer));
            continue;
        }
        try {
            // Makes room by closing someone else's connection if need be.
            IntakeLimits::Ticket ticket = limits->admit(peer, conn, log_);
            if (!ticket) continue;  // closed at once: said once a minute
            auto session = std::make_unique<Session>(conn, peer, code(), store, log_, std::move(ticket), env_);
            session->set_tracker(tracker_, observer);
            SizedThread::detached(CONNECTION_STACK,
                                  [session = std::shared_ptr<Session>(std::move(session))] { session->run(); });
        } catch (const std::system_error& e) {
            log_("bad", fmt::format("{}: could not start a connection thread ({}).", peer, e.what()));
        }
    }
}

}  // namespace drisk
