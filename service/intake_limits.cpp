#include "intake_limits.h"

#include <fmt/format.h>

#include <utility>

namespace drisk {
namespace {

constexpr auto LOG_EVERY = std::chrono::minutes(1);

}  // namespace

IntakeLimits& IntakeLimits::shared() {
    static auto* limits = new IntakeLimits;  // never destroyed: connection threads may outlive main
    return *limits;
}

IntakeLimits::Ticket::Ticket(Ticket&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), peer_(std::move(other.peer_)), handshaking_(other.handshaking_) {}

IntakeLimits::Ticket::~Ticket() {
    if (limits_ != nullptr) limits_->release(peer_, handshaking_);
}

void IntakeLimits::Ticket::handshake_done() {
    if (limits_ == nullptr || !handshaking_) return;
    handshaking_ = false;
    limits_->finish_handshake(peer_);
}

bool IntakeLimits::due_to_log(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    // Forget what is old enough to be logged again, so the map stays small.
    std::erase_if(logged_, [&](const auto& e) { return now - e.second >= LOG_EVERY; });
    return logged_.emplace(key, now).second;
}

IntakeLimits::Ticket IntakeLimits::admit(const std::string& peer, const LogSink& log) {
    std::string refusal;
    {
        MutexLock lk(mu_);
        if (connections_ >= caps_.connections || handshakes_ >= caps_.handshakes) {
            if (due_to_log("")) {
                refusal = fmt::format("Too many connections at once ({} open, {} without the access code yet); "
                                      "closing new ones until some end.",
                                      connections_, handshakes_);
            }
        } else if (per_peer_[peer] >= caps_.handshakes_per_peer) {
            if (due_to_log(peer)) {
                refusal = fmt::format("Too many connections from {} without the access code; closing new ones "
                                      "until some end.",
                                      peer);
            }
        } else {
            ++connections_;
            ++handshakes_;
            ++per_peer_[peer];
            return Ticket(this, peer);
        }
        if (auto it = per_peer_.find(peer); it != per_peer_.end() && it->second == 0) per_peer_.erase(it);
    }
    if (!refusal.empty() && log) log("warn", refusal);
    return {};
}

std::size_t IntakeLimits::open_connections() {
    MutexLock lk(mu_);
    return connections_;
}

void IntakeLimits::finish_handshake(const std::string& peer) {
    MutexLock lk(mu_);
    --handshakes_;
    if (--per_peer_[peer] == 0) per_peer_.erase(peer);
}

void IntakeLimits::release(const std::string& peer, bool handshaking) {
    if (handshaking) finish_handshake(peer);
    MutexLock lk(mu_);
    --connections_;
}

}  // namespace drisk
