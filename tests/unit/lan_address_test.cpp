#include "core/host/addresses.h"
#include "service/lan_address.h"

#include <gtest/gtest.h>

namespace drisk {
namespace {

// One row. Text that is no address at all expects false, the same verdict as a public address, so
// a caller can't tell the two apart.
struct LanCase {
    const char* addr;
    bool local;
};

class LanAddress : public ::testing::TestWithParam<LanCase> {};

TEST_P(LanAddress, Table) { EXPECT_EQ(is_lan_address(GetParam().addr), GetParam().local) << GetParam().addr; }

INSTANTIATE_TEST_SUITE_P(
    IPv4, LanAddress,
    ::testing::Values(LanCase{"127.0.0.1", true}, LanCase{"127.255.255.254", true}, LanCase{"10.1.2.3", true},
                      LanCase{"172.16.0.1", true}, LanCase{"172.31.255.255", true}, LanCase{"172.32.0.1", false},
                      LanCase{"172.15.255.255", false}, LanCase{"192.168.1.2", true}, LanCase{"169.254.10.1", true},
                      LanCase{"0.0.0.0", true}, LanCase{"0.1.2.3", true}, LanCase{"192.0.0.1", true},
                      LanCase{"192.0.0.9", false}, LanCase{"192.0.0.10", false}, LanCase{"192.0.0.11", true},
                      LanCase{"192.0.2.5", true}, LanCase{"198.18.0.1", true}, LanCase{"198.19.255.255", true},
                      LanCase{"198.20.0.1", false}, LanCase{"198.51.100.7", true}, LanCase{"203.0.113.9", true},
                      LanCase{"240.0.0.1", true}, LanCase{"255.255.255.255", true}, LanCase{"100.64.0.1", false},
                      LanCase{"100.127.255.255", false}, LanCase{"224.0.0.1", false}, LanCase{"239.1.1.1", false},
                      LanCase{"8.8.8.8", false}, LanCase{"1.1.1.1", false}, LanCase{"192.169.0.1", false}));

INSTANTIATE_TEST_SUITE_P(
    IPv6, LanAddress,
    ::testing::Values(LanCase{"::1", true}, LanCase{"::", true}, LanCase{"fe80::1", true},
                      LanCase{"fe80::1%eth0", true}, LanCase{"febf::1", true}, LanCase{"fec0::1", false},
                      LanCase{"fc00::1", true}, LanCase{"fd12:3456::1", true}, LanCase{"fe00::1", false},
                      LanCase{"2001:db8::", true}, LanCase{"2001:db8:ffff::1", true}, LanCase{"2001::1", true},
                      LanCase{"2001:2::1", true}, LanCase{"2001:20::", false}, LanCase{"2001:2f:ffff::1", false},
                      LanCase{"2001:1::1", false}, LanCase{"2001:3::1", false}, LanCase{"2002::1", true},
                      LanCase{"64:ff9b:1::1", true}, LanCase{"64:ff9b::8.8.8.8", false}, LanCase{"100::1", true},
                      LanCase{"2606:4700::1111", false}, LanCase{"ff02::1", false},
                      LanCase{"::ffff:8.8.8.8", false}, LanCase{"::ffff:192.168.1.2", true},
                      LanCase{"::ffff:127.0.0.1", true}, LanCase{"::ffff:100.64.0.1", false}));

// Nothing is trimmed, completed or resolved: one blank, a leading zero, brackets or a prefix
// length is enough for false.
INSTANTIATE_TEST_SUITE_P(Garbage, LanAddress,
                         ::testing::Values(LanCase{"", false}, LanCase{"localhost", false},
                                           LanCase{"192.168.1", false}, LanCase{"192.168.1.256", false},
                                           LanCase{"192.168.01.1", false}, LanCase{" 127.0.0.1", false},
                                           LanCase{"127.0.0.1 ", false}, LanCase{"%eth0", false},
                                           LanCase{"[::1]", false}, LanCase{"fe80::1::2", false},
                                           LanCase{"10.0.0.1/8", false}, LanCase{"0x7f.0.0.1", false}));

// "This computer" lists only what a phone can connect to without being
// refused: a carrier-grade NAT or public address of the computer is left out.
TEST(ShownAddresses, OnlyThoseTheServerAcceptsAsLocal) {
    EXPECT_EQ(addresses_phones_can_use({"100.64.0.7", "192.168.1.20", "100.127.255.254", "8.8.4.4", "10.0.0.3",
                                        "172.16.5.4", "169.254.1.1"}),
              (std::vector<std::string>{"192.168.1.20", "10.0.0.3", "172.16.5.4", "169.254.1.1"}));
}

}  // namespace
}  // namespace drisk
