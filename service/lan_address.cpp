/*
 * Tells whether address text falls in a table of blocks treated as local. The text loses its zone
 * and is tried as IPv4, then as IPv6; the parsed value is compared with each block under that
 * block's prefix mask, after the exceptions have been ruled out. An IPv4-mapped address takes the
 * IPv4 path.
 */
#include "service/lan_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace drisk {
namespace {

struct V4Block {
    std::uint32_t net;
    int prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

bool in_v4(std::uint32_t addr, V4Block b) {
    const std::uint32_t mask = b.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - b.prefix);
    return (addr & mask) == (b.net & mask);
}

// Takes the address in host byte order, as v4() builds it.
bool is_local_v4(std::uint32_t a) {
    // Exceptions inside 192.0.0.0/24 that are globally reachable.
    if (a == v4(192, 0, 0, 9) || a == v4(192, 0, 0, 10)) return false;
    static constexpr std::array<V4Block, 13> blocks = {{
        {v4(0, 0, 0, 0), 8},
        {v4(10, 0, 0, 0), 8},
        {v4(127, 0, 0, 0), 8},
        {v4(169, 254, 0, 0), 16},
        {v4(172, 16, 0, 0), 12},
        {v4(192, 0, 0, 0), 24},
        {v4(192, 0, 2, 0), 24},
        {v4(192, 168, 0, 0), 16},
        {v4(198, 18, 0, 0), 15},
        {v4(198, 51, 100, 0), 24},
        {v4(203, 0, 113, 0), 24},
        {v4(240, 0, 0, 0), 4},
        {v4(255, 255, 255, 255), 32},
    }};
    for (const auto& b : blocks) {
        if (in_v4(a, b)) return true;
    }
    return false;
}

using V6 = std::array<std::uint8_t, 16>;

struct V6Block {
    const char* net;
    int prefix;
};

bool in_v6(const V6& addr, const V6Block& b) {
    V6 net{};
    inet_pton(AF_INET6, b.net, net.data());
    int bits = b.prefix;
    for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        // The last, partial byte compares only its high bits: fc00::/7 gives the mask 0xFE, so
        // first bytes 0xFC and 0xFD both match.
        const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((addr[i] & mask) != (net[i] & mask)) return false;
    }
    return true;
}

bool is_local_v6(const V6& a) {
    // Globally reachable exceptions inside 2001::/23.
    static const V6Block global_exceptions[] = {
        {"2001:1::1", 128}, {"2001:1::2", 128}, {"2001:1::3", 128}, {"2001:3::", 32},
        {"2001:4:112::", 48}, {"2001:20::", 28}, {"2001:30::", 28},
    };
    // Must run before the blocks: 2001:20::1 also lies in 2001::/23 and would count as local
    // there.
    for (const auto& b : global_exceptions) {
        if (in_v6(a, b)) return false;
    }
    // The IANA IPv6 special-purpose registry's blocks that are not globally
    // reachable (6to4's "N/A" counted as not reachable).
    static const V6Block blocks[] = {
        {"::1", 128},       {"::", 128},         {"::ffff:0:0", 96}, {"64:ff9b:1::", 48},
        {"100::", 64},      {"100:0:0:1::", 64}, {"2001::", 23},     {"2001:db8::", 32},
        {"2002::", 16},     {"3fff::", 20},      {"5f00::", 16},     {"fc00::", 7},
        {"fe80::", 10},
    };
    for (const auto& b : blocks) {
        if (in_v6(a, b)) return true;
    }
    return false;
}

}  // namespace

bool is_lan_address(std::string_view addr) {
    // The copy also supplies the terminating null that inet_pton needs and a string_view may lack.
    const std::string text(addr.substr(0, addr.find('%')));
    in_addr a4{};
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return is_local_v4(ntohl(a4.s_addr));
    V6 a6{};
    if (inet_pton(AF_INET6, text.c_str(), a6.data()) != 1) return false;
    static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // Must come before the IPv6 test, whose ::ffff:0:0/96 block would make every mapped address
    // local, even one holding a public IPv4 address.
    if (std::memcmp(a6.data(), mapped_prefix, 12) == 0) {
        return is_local_v4(v4(a6[12], a6[13], a6[14], a6[15]));
    }
    return is_local_v6(a6);
}

}  // namespace drisk
