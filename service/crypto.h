#pragma once
// OpenSSL libcrypto behind a narrow interface: SHA-256, HMAC-SHA-256,
// constant-time comparison and the secure random source.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace drisk {

using Digest = std::array<unsigned char, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t len);
    void update(std::string_view data) { update(data.data(), data.size()); }
    Digest finish();

private:
    evp_md_ctx_st* ctx_;
};

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);

// Compares in time independent of where the inputs differ.
bool digests_equal(std::string_view a, std::string_view b);

// Cryptographically secure random bytes; throws std::runtime_error if the
// generator cannot deliver.
std::string random_bytes(std::size_t n);

std::string to_hex(std::string_view bytes);

inline std::string_view as_bytes(const Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace drisk
