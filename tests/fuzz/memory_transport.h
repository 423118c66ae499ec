#pragma once
// A phone held in memory: it answers the server's first bytes (the server
// hello) with bytes made from them, then has nothing more to say.
#include "service/errors.h"
#include "service/transport.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace drisk::fuzz {

class MemoryTransport final : public Transport {
public:
    using Answer = std::function<std::string(std::string_view sent)>;
    explicit MemoryTransport(Answer answer) : answer_(std::move(answer)) {}

    std::size_t receive_some(char* dst, std::size_t cap) override {
        if (answer_) {
            in_ = answer_(out_);
            answer_ = nullptr;
        }
        if (pos_ >= in_.size()) throw TransportError("device disconnected");
        const std::size_t n = std::min(cap, in_.size() - pos_);
        std::memcpy(dst, in_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    void send_all(std::string_view data) override {
        // Enough to check the handshake's answers; the rest is counted only.
        out_.append(data.substr(0, std::min(data.size(), KEEP - std::min(KEEP, out_.size()))));
    }
    void set_deadline(std::optional<std::chrono::steady_clock::time_point>) override {}

    const std::string& sent() const { return out_; }

private:
    static constexpr std::size_t KEEP = 65536;
    Answer answer_;
    std::string in_;
    std::size_t pos_ = 0;
    std::string out_;
};

}  // namespace drisk::fuzz
