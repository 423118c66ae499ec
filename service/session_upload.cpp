// One upload on the wire: announcement, go-ahead, chunks, digest, answer.
// What happens on disk is the store's business (store/upload.h).
#include "service/crypto.h"
#include "service/errors.h"
#include "service/log_text.h"
#include "service/protocol.h"
#include "service/session.h"
#include "service/store/upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace drisk {

namespace {

// Content passes through this much memory at a time: hashed and written as
// it arrives, never held as a whole chunk. A file announced smaller gets a
// piece of its own size: with hundreds of phones sending small files at
// once, the pieces are most of the server's memory. A phone that announces
// less than it sends only makes its own reads smaller.
constexpr std::size_t PIECE = 65536;
constexpr std::size_t SMALLEST_PIECE = 4096;

std::size_t piece_for(std::int64_t announced) {
    if (announced <= 0) return PIECE;
    return std::clamp(static_cast<std::size_t>(std::min<std::int64_t>(announced, PIECE)), SMALLEST_PIECE, PIECE);
}

}  // namespace

void Session::_refuse(std::string_view reason) {
    backup_.update(stats_);
    w_.send(pack_u8(PUT_ERROR), Wire::s(reason));
}

void Session::_receive_content(Upload* upload, std::size_t piece_size, Sha256& hash, bool& aborted,
                               std::int64_t& received) {
    const auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
    for (;;) {
        const std::int32_t len = w_.i32();
        if (len == 0) return;
        if (len < 0) {
            aborted = true;
            return;
        }
        if (len > MAX_CHUNK) throw ProtocolError("chunk too large");
        for (auto left = static_cast<std::size_t>(len); left > 0;) {
            const std::size_t n = std::min(left, piece_size);
            w_.exact_into(piece.get(), n);
            hash.update(piece.get(), n);
            upload->write(piece.get(), n);
            received += static_cast<std::int64_t>(n);
            left -= n;
        }
    }
}

void Session::_put() {
    const std::string& device = *device_;
    const std::string path = w_.string();
    const std::int64_t size = w_.i64();
    const std::int64_t mtime_ms = w_.i64();
    // Offered: whatever becomes of it, the phone did not leave it out.
    backup_.offered(path_key(path));

    const auto parsed = DevicePath::parse(path);
    if (!parsed) {
        ++stats_.errors;
        _refuse("Invalid file path.");
        return;
    }
    const std::string shown_path = log_text(path);
    auto admission = store_->admit(device, *parsed, size);
    if (!admission.upload) {
        ++stats_.errors;
        log_("bad", fmt::format("{}: cannot store {}: {}", shown_device_, shown_path, admission.refusal));
        _refuse(admission.refusal);
        return;
    }
    Upload& upload = *admission.upload;
    w_.send(pack_u8(1));

    // After a write error the stream is still read to its end, so the phone
    // always gets its answer in step.
    Sha256 hash;
    bool aborted = false;
    std::int64_t received = 0;
    _receive_content(&upload, piece_for(size), hash, aborted, received);
    if (aborted) {
        ++stats_.errors;
        upload.discard();
        _refuse("The phone could not read this file.");
        return;
    }
    const std::string phone_digest = w_.exact(32);
    const Digest digest = hash.finish();
    if (!digests_equal(as_bytes(digest), phone_digest)) {
        ++stats_.errors;
        log_("bad", fmt::format("{}: {} arrived damaged; it will be sent again next time.", shown_device_, shown_path));
        upload.discard();
        _refuse("Checksum mismatch.");
        return;
    }

    std::uint8_t status = PUT_ERROR;
    try {
        status = upload.place(digest, mtime_ms);
    } catch (const StorageError& e) {
        ++stats_.errors;
        log_("bad", fmt::format("{}: could not save {}: {}", shown_device_, shown_path, e.what()));
        upload.discard();
        _refuse(e.what());
        return;
    }
    if (status == PUT_SAME) {
        ++stats_.same;
    } else {
        ++(status == PUT_NEW ? stats_.new_files : stats_.changed);
        stats_.bytes += received;
        log_("file", fmt::format("{} {}/{}", status == PUT_NEW ? "+" : "~", shown_device_, shown_path));
    }
    upload.discard();
    // Counted before the phone hears it, so a snapshot never lags behind the phone.
    backup_.update(stats_);
    w_.send(pack_u8(status), Wire::s(""));
}

}  // namespace drisk
