// One phone connection: handshake, command loop, and how it ends.
#include "service/session.h"

#include "service/access_code.h"
#include "service/byte_text.h"
#include "service/count_text.h"
#include "service/crypto.h"
#include "service/device_name.h"
#include "service/errors.h"
#include "service/log_text.h"
#include "service/protocol.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

namespace drisk {

Session::Session(std::shared_ptr<Socket> sock, std::string peer, std::string code, std::shared_ptr<BackupStore> store,
                 LogSink log, IntakeLimits::Ticket ticket, Env& env)
    : sock_(std::move(sock)), transport_(std::make_unique<SocketTransport>(sock_->get(), env)),
      ticket_(std::move(ticket)), peer_(std::move(peer)), code_(std::move(code)), store_(std::move(store)),
      log_(std::move(log)), w_(*transport_) {
    w_.set_deadline(env.steady() + std::chrono::seconds(HANDSHAKE_DEADLINE_SECONDS));
}

Session::Session(std::unique_ptr<Transport> transport, std::string peer, std::string code,
                 std::shared_ptr<BackupStore> store, LogSink log, Env& env)
    : transport_(std::move(transport)), peer_(std::move(peer)), code_(std::move(code)), store_(std::move(store)),
      log_(std::move(log)), w_(*transport_) {
    w_.set_deadline(env.steady() + std::chrono::seconds(HANDSHAKE_DEADLINE_SECONDS));
}

void Session::_serve() {
    try {
        if (sock_) {
            set_socket_timeout(sock_->get(), SOCKET_TIMEOUT_SECONDS);
            const int one = 1;
            ::setsockopt(sock_->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }

        const std::string key = normalize_code(code_);
        const std::string server_nonce = random_bytes(NONCE_LEN);
        w_.send(MAGIC, server_nonce);

        if (w_.exact(MAGIC.size()) != MAGIC) throw ProtocolError(std::string(NOT_A_DRISK_APP));
        const std::string phone_nonce = w_.exact(NONCE_LEN);
        const std::string phone_proof = w_.exact(PROOF_LEN);
        const std::string raw_name = w_.string(DEVICE_NAME_LIMIT);
        w_.set_deadline(std::nullopt);

        const std::string nonces = server_nonce + phone_nonce;
        const Digest expected = hmac_sha256(key, std::string(CLIENT_PROOF_LABEL) + nonces);
        if (!digests_equal(as_bytes(expected), phone_proof)) {
            // The pause makes guessing codes over the network slow. It ends
            // early, without an answer, if the intake closes the connection
            // to let another in: waiting must not hold a place from a phone.
            if (!ticket_.pause(std::chrono::milliseconds(WRONG_CODE_DELAY_MS))) return;
            w_.send(pack_u8(0), Wire::s("The access code does not match this server."));
            // Only the address: a name given without the code proves nothing,
            // and a guesser could pose as any of the user's phones.
            log_("warn", peer_ + ": wrong access code.");
            return;
        }
        device_ = clean_device_name(raw_name);
        if (!device_) {
            w_.send(pack_u8(0), Wire::s("Set a device name in the app first."));
            return;
        }
        // Closed meanwhile to let another in, or the device holds its share
        // of connections: no answer, the phone sees the connection close.
        if (!ticket_.start_session(*device_)) return;
        shown_device_ = log_text(*device_);
        if (tracker_) {
            std::function<void()> cut;
            // Wakes the connection's blocked receive; the socket stays open
            // until the backup has heard of the end.
            if (sock_) {
                cut = [weak = std::weak_ptr<Socket>(sock_)] {
                    if (const auto sock = weak.lock()) ::shutdown(sock->get(), SHUT_RDWR);
                };
            }
            backup_ = tracker_->open(*device_, peer_, log_, observer_, std::move(cut));
        }
        // The device is known from here on: a failure to send the acceptance
        // is already an early end of that device's connection.
        const Digest server_proof = hmac_sha256(key, std::string(SERVER_PROOF_LABEL) + nonces);
        w_.send(pack_u8(1), as_bytes(server_proof));
        log_("info", fmt::format("{} connected from {}.", shown_device_, peer_));

        _command_loop();
        _finish(true, "ok",
                fmt::format("{}: done. {} new, {} changed, {} identical, {} failed, {} received ({} checked).",
                            shown_device_, stats_.new_files, stats_.changed, stats_.same, stats_.errors,
                            byte_count_text(stats_.bytes), count_text(stats_.checked, "file", "files")),
                "");
    } catch (const TransportError& e) {
        if (device_) {
            // A connection that the program cut says so, not the socket's
            // words for it.
            const std::string cut = backup_.cut_reason();
            const std::string reason = cut.empty() ? e.what() : cut;
            _finish(false, "warn", early_end_line(shown_device_, reason, stats_.new_files + stats_.changed), reason);
        }
    } catch (const ProtocolError& e) {
        _finish(false, "bad", fmt::format("{}: {}", peer_, e.what()), e.what());
    } catch (const std::exception& e) {
        // Anything else (out of memory, the random source failing) still ends
        // only this connection, and is said.
        _finish(false, "bad", fmt::format("{}: connection failed ({}).", peer_, e.what()),
                fmt::format("connection failed ({})", e.what()));
    }
    backup_ = {};
    sock_.reset();
}

void Session::_finish(bool completed, const std::string& kind, const std::string& line,
                      const std::string& early_reason) {
    if (!backup_) {
        log_(kind, line);
        return;
    }
    backup_.update(stats_);
    backup_.end(completed, kind, line, early_reason);
}

void Session::_command_loop() {
    for (;;) {
        const std::uint8_t cmd = w_.u8();
        switch (cmd) {
            case CMD_CHECK:
                _check();
                break;
            case CMD_PUT:
                _put();
                break;
            case CMD_END:
                w_.send(pack_u8(1));
                return;
            default:
                throw ProtocolError(fmt::format("unknown command {}", cmd));
        }
    }
}

// The freshness check: one answer byte per (path, size, mtime) entry, sent in
// one write once the whole batch is read.
void Session::_check() {
    const std::uint32_t count = w_.u32();
    if (count > MAX_BATCH) throw ProtocolError("batch too large");
    std::string reply = pack_u32(count);
    reply.reserve(4 + count);
    BackupStore::CheckBatch batch(*store_, *device_);
    std::vector<std::uint64_t> needed;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string path = w_.string();
        const std::int64_t size = w_.i64();
        const std::int64_t mtime_ms = w_.i64();
        ++stats_.checked;
        const std::uint8_t answer = batch.need(path, size, mtime_ms);
        if (answer == NEED_YES) needed.push_back(path_key(path));
        reply.push_back(static_cast<char>(answer));
    }
    // Before the phone hears it: a snapshot never lags behind the phone, and
    // an upload of these on another connection finds them owed.
    backup_.needed(needed);
    backup_.update(stats_);
    w_.send(reply);
}

}  // namespace drisk
