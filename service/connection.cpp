// One phone connection: handshake, command loop, and how it ends.
#include "access_code.h"
#include "backup_server.h"
#include "byte_text.h"
#include "crypto.h"
#include "device_name.h"
#include "errors.h"
#include "protocol.h"
#include "wire.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <thread>

namespace drisk {

// Runs the handshake, then hands the connection to _command_loop and turns every way it can end
// into at most one closing log line. `stats` and `device` are declared outside the try so that the
// handlers still see what was reached when an exception cut the work short.
void BackupServer::_serve(Socket sock, const std::string& peer) {
    std::optional<std::string> device;
    Stats stats;
    try {
        set_socket_timeout(sock.fd(), SOCKET_TIMEOUT_SECONDS);
        const int one = 1;
        ::setsockopt(sock.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Wire w(sock.fd());

        // The nonce is fresh for each connection, so a proof recorded on one does not fit the
        // next.
        const std::string key = normalize_code(code());
        const std::string server_nonce = random_bytes(NONCE_LEN);
        w.send(MAGIC, server_nonce);

        if (w.exact(MAGIC.size()) != MAGIC) throw ProtocolError("not a Drisk app");
        const std::string phone_nonce = w.exact(NONCE_LEN);
        const std::string phone_proof = w.exact(PROOF_LEN);
        const std::string raw_name = w.string(DEVICE_NAME_LIMIT);

        // Both proofs cover the server's nonce followed by the phone's; swapping the order on one
        // side makes every code look wrong.
        const std::string nonces = server_nonce + phone_nonce;
        const Digest expected = hmac_sha256(key, std::string(CLIENT_PROOF_LABEL) + nonces);
        if (!digests_equal(as_bytes(expected), phone_proof)) {
            // The pause makes guessing codes over the network slow.
            std::this_thread::sleep_for(std::chrono::milliseconds(WRONG_CODE_DELAY_MS));
            w.send(pack_u8(0), Wire::s("The access code does not match this server."));
            log_("warn", peer + ": wrong access code.");
            return;
        }
        device = clean_device_name(raw_name);
        if (!device) {
            w.send(pack_u8(0), Wire::s("Set a device name in the app first."));
            return;
        }
        // The device is known from here on: a failure to send the acceptance
        // is already an early end of that device's connection.
        const Digest server_proof = hmac_sha256(key, std::string(SERVER_PROOF_LABEL) + nonces);
        // A reply starts with 1 and the server's own proof when accepted, or with 0 and a text to
        // show when refused.
        w.send(pack_u8(1), as_bytes(server_proof));
        log_("info", fmt::format("{} connected from {}.", *device, peer));

        // Returns only after the end command; a lost connection leaves by exception, so the "done"
        // line means the phone finished.
        _command_loop(w, *device, stats);
        log_("ok", fmt::format("{}: done. {} new, {} changed, {} identical, {} failed, {} received ({} files checked).",
                               *device, stats.new_files, stats.changed, stats.same, stats.errors,
                               byte_count_text(stats.bytes), stats.checked));
    } catch (const TransportError& e) {
        // A connection lost before the name was accepted leaves no line. Afterwards, 3 new and 2
        // changed files read as "5 files were saved".
        if (device) {
            log_("warn", fmt::format("{}: connection ended early ({}). {} files were saved; the next backup continues "
                                     "from there.",
                                     *device, e.what(), stats.new_files + stats.changed));
        }
    } catch (const ProtocolError& e) {
        log_("bad", fmt::format("{}: {}", peer, e.what()));
    } catch (const std::exception& e) {
        // Anything else (out of memory, the random source failing) still ends
        // only this connection, and is said.
        log_("bad", fmt::format("{}: connection failed ({}).", peer, e.what()));
    }
}

void BackupServer::_command_loop(Wire& w, const std::string& device, Stats& stats) {
    // A cleaned name holds no slash and no leading dot, so this is always a folder directly under
    // backup_dir_.
    const std::filesystem::path dev_dir = backup_dir_ / device;
    for (;;) {
        const std::uint8_t cmd = w.u8();
        switch (cmd) {
            case CMD_CHECK:
                _check(w, dev_dir, stats);
                break;
            case CMD_PUT:
                _put(w, device, dev_dir, stats);
                break;
            case CMD_END:
                // Answered before returning: if this send throws, the connection counts as ended
                // early.
                w.send(pack_u8(1));
                return;
            default:
                // The length of an unknown command's data is unknown too, so the stream cannot be
                // picked up again.
                throw ProtocolError(fmt::format("unknown command {}", cmd));
        }
    }
}

}  // namespace drisk
