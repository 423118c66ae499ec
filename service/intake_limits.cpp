#include "service/intake_limits.h"

#include "service/log_text.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace drisk {
namespace {

// A closed connection's thread wakes at once; one stuck in a disk write may
// not, and the accept loop does not wait longer than this for it.
constexpr auto CUT_END_WAIT = std::chrono::milliseconds(500);
// Groups named one by one in the flood line, and kept apart in between.
constexpr std::size_t CUT_GROUPS_NAMED = 8;
constexpr std::size_t CUT_GROUPS_KEPT = 256;

}  // namespace

std::string address_group(std::string_view peer) {
    const std::string text(peer.substr(0, peer.find('%')));
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ::inet_ntop(AF_INET, &v4, out, sizeof out);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(peer);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], 4);
        return ::inet_ntop(AF_INET, &v4, out, sizeof out);
    }
    std::memset(&v6.s6_addr[8], 0, 8);
    return std::string(::inet_ntop(AF_INET6, &v6, out, sizeof out)) + "/64";
}

std::shared_ptr<IntakeLimits> IntakeLimits::create(IntakeCaps caps, Env& env) {
    return std::shared_ptr<IntakeLimits>(new IntakeLimits(caps, env));
}

const std::shared_ptr<IntakeLimits>& IntakeLimits::shared() {
    // Never destroyed: connection threads may outlive main.
    static const auto* limits = new std::shared_ptr<IntakeLimits>(create());
    return *limits;
}

IntakeLimits::Ticket::~Ticket() {
    if (limits_) limits_->release(id_);
}

bool IntakeLimits::Ticket::start_session(const std::string& device) {
    return !limits_ || limits_->start_session(id_, device, log_);
}

bool IntakeLimits::Ticket::pause(std::chrono::milliseconds time) {
    if (limits_) return limits_->pause(id_, time);
    std::this_thread::sleep_for(time);
    return true;
}

bool IntakeLimits::due_to_log(const std::string& key) {
    const auto now = env_.steady();
    // Forget what is old enough to be logged again, so the map stays small.
    std::erase_if(logged_, [&](const auto& e) { return now - e.second >= caps_.log_every; });
    return logged_.emplace(key, now).second;
}

IntakeLimits::Ticket IntakeLimits::admit(const std::string& peer, const std::weak_ptr<Socket>& sock,
                                         const LogSink& log) {
    const std::string group = address_group(peer);
    std::string cuts_line;
    std::string full_line;
    std::uint64_t id = 0;
    {
        MutexLock lk(mu_);
        // A group at its share crowds out itself; past a limit, a group pays
        // for the newcomer only when it holds more than the newcomer's would
        // (see handshake_to_cut). With no one to pay, the newcomer is closed.
        bool made_room = false;
        bool refused = false;
        if (auto g = per_group_.find(group); g != per_group_.end() && g->second >= caps_.handshakes_per_group) {
            cut(oldest_handshake_of(group));
            made_room = true;
        } else if (handshakes_ >= caps_.handshakes) {
            if (auto it = handshake_to_cut(group); it != entries_.end()) {
                cut(it);
                made_room = true;
            } else {
                refused = true;
                if (due_to_log("handshakes")) {
                    full_line = fmt::format("Too many addresses connecting without the access code ({} waiting); "
                                            "closing new ones until some end.",
                                            handshakes_);
                }
            }
        }
        if (!refused && entries_.size() >= caps_.connections) {
            if (!made_room) {
                auto it = handshake_to_cut(group);
                if (it == entries_.end()) it = session_to_cut();
                if (it != entries_.end()) cut(it);
            }
            // A closed connection gives its place back when its thread ends;
            // waiting for that keeps the threads within the cap, and slows
            // the flood down to the pace at which its connections end.
            const auto until = env_.steady() + CUT_END_WAIT;
            while (ending_ > 0 && entries_.size() >= caps_.connections && env_.wait_until(ended_, mu_, until)) {
            }
        }
        if (!cuts_.empty() || cuts_elsewhere_ > 0) {
            if (!cuts_logged_ || env_.steady() - *cuts_logged_ >= caps_.log_every) {
                cuts_line = take_cuts_line();
            }
        }
        if (!refused && entries_.size() < caps_.connections) {
            id = next_id_++;
            Entry& e = entries_[id];
            e.peer = peer;
            e.group = group;
            e.sock = sock;
            ++handshakes_;
            ++per_group_[group];
        } else if (!refused && due_to_log("")) {
            full_line = fmt::format("Too many connections at once ({} open); closing new ones until some end.",
                                    entries_.size());
        }
    }
    if (log && !cuts_line.empty()) log("warn", cuts_line);
    if (log && !full_line.empty()) log("warn", full_line);
    if (id == 0) return {};
    return Ticket(shared_from_this(), id, log);
}

void IntakeLimits::log_cuts(const LogSink& log) {
    std::string line;
    {
        MutexLock lk(mu_);
        if (cuts_.empty() && cuts_elsewhere_ == 0) return;
        if (cuts_logged_ && env_.steady() - *cuts_logged_ < caps_.log_every) return;
        line = take_cuts_line();
    }
    if (log) log("warn", line);
}

std::string IntakeLimits::take_cuts_line() {
    std::vector<std::pair<std::string, std::size_t>> by_count(cuts_.begin(), cuts_.end());
    std::ranges::stable_sort(by_count, std::ranges::greater{}, &std::pair<std::string, std::size_t>::second);
    std::string named;
    std::size_t rest = cuts_elsewhere_;
    std::size_t rest_groups = cuts_elsewhere_ > 0 ? 1 : 0;
    for (std::size_t i = 0; i < by_count.size(); ++i) {
        if (i < CUT_GROUPS_NAMED) {
            named += fmt::format("{}{} from {}", named.empty() ? "" : ", ", by_count[i].second,
                                 log_text(by_count[i].first));
        } else {
            rest += by_count[i].second;
            ++rest_groups;
        }
    }
    if (rest > 0) named += fmt::format(", and {} from {} more addresses", rest, rest_groups);
    cuts_.clear();
    cuts_elsewhere_ = 0;
    cuts_logged_ = env_.steady();
    return fmt::format("Too many connections without the access code; closed the oldest to let new ones in: {}.",
                       named);
}

IntakeLimits::Entries::iterator IntakeLimits::oldest_handshake_of(const std::string& group) {
    return std::ranges::find_if(entries_, [&](const auto& e) {
        return e.second.state == State::handshake && e.second.group == group;
    });
}

IntakeLimits::Entries::iterator IntakeLimits::handshake_to_cut(const std::string& newcomer_group) {
    const auto own = per_group_.find(newcomer_group);
    const std::size_t newcomer_holds = (own == per_group_.end() ? 0 : own->second) + 1;
    std::size_t most = 0;
    for (const auto& [g, n] : per_group_) {
        if (g != newcomer_group) most = std::max(most, n);
    }
    // Another group pays only when it holds more than the newcomer's would,
    // so a lone handshake is never cut by someone else's connection; on a
    // tie the newcomer's own group pays, if it holds anything. The entries
    // run from the oldest: among equals the oldest connection goes.
    if (most <= newcomer_holds) return own == per_group_.end() ? entries_.end() : oldest_handshake_of(newcomer_group);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        if (e.state == State::handshake && e.group != newcomer_group && per_group_.at(e.group) == most) return it;
    }
    return entries_.end();
}

IntakeLimits::Entries::iterator IntakeLimits::session_to_cut() {
    std::size_t most = 0;
    for (const auto& [d, n] : per_device_) most = std::max(most, n);
    // A device is never cut down to nothing: the newcomer waits instead.
    if (most < 2) return entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        if (e.state == State::session && per_device_.at(e.device) == most) return it;
    }
    return entries_.end();
}

void IntakeLimits::cut(Entries::iterator it) {
    if (it == entries_.end()) return;
    Entry& e = it->second;
    if (e.state == State::handshake) {
        if (auto c = cuts_.find(e.group); c != cuts_.end()) {
            ++c->second;
        } else if (cuts_.size() < CUT_GROUPS_KEPT) {
            cuts_.emplace(e.group, 1);
        } else {
            ++cuts_elsewhere_;
        }
    }
    leave_state(e);
    e.state = State::cut;
    ++ending_;
    // Wakes the connection's thread from its read; the socket is held here,
    // so the descriptor cannot be closed and reused meanwhile.
    if (const auto s = e.sock.lock()) ::shutdown(s->get(), SHUT_RDWR);
    e.woken.notify_all();
}

void IntakeLimits::leave_state(Entry& e) {
    if (e.state == State::handshake) {
        --handshakes_;
        if (--per_group_[e.group] == 0) per_group_.erase(e.group);
    } else if (e.state == State::session) {
        if (--per_device_[e.device] == 0) per_device_.erase(e.device);
    }
}

bool IntakeLimits::start_session(std::uint64_t id, const std::string& device, const LogSink& log) {
    std::string line;
    {
        MutexLock lk(mu_);
        Entry& e = entries_.at(id);
        if (e.state == State::session) return true;
        if (e.state == State::cut) return false;
        const auto held = per_device_.find(device);
        if (held == per_device_.end() || held->second < caps_.sessions_per_device) {
            leave_state(e);
            e.state = State::session;
            e.device = device;
            ++per_device_[device];
            return true;
        }
        if (due_to_log("device " + device)) {
            line = fmt::format("{}: too many connections from this device at once ({}); closing new ones until "
                               "some end.",
                               log_text(device), held->second);
        }
    }
    if (!line.empty() && log) log("warn", line);
    return false;
}

bool IntakeLimits::pause(std::uint64_t id, std::chrono::milliseconds time) {
    const auto until = env_.steady() + time;
    MutexLock lk(mu_);
    Entry& e = entries_.at(id);
    while (e.state != State::cut && env_.wait_until(e.woken, mu_, until)) {
    }
    return e.state != State::cut;
}

std::size_t IntakeLimits::open_connections() {
    MutexLock lk(mu_);
    return entries_.size();
}

void IntakeLimits::release(std::uint64_t id) {
    {
        MutexLock lk(mu_);
        const auto it = entries_.find(id);
        if (it == entries_.end()) return;
        if (it->second.state == State::cut) --ending_;
        leave_state(it->second);
        entries_.erase(it);
    }
    ended_.notify_all();
}

}  // namespace drisk
