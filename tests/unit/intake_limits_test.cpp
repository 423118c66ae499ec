#include "intake_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace drisk {
namespace {

TEST(IntakeLimits, CapsInTotalInHandshakeAndPerPeerWithOneLinePerMinute) {
    IntakeLimits limits({.connections = 3, .handshakes = 2, .handshakes_per_peer = 1});
    std::vector<std::string> lines;
    const LogSink log = [&](const std::string& kind, const std::string& text) {
        EXPECT_EQ(kind, "warn");
        lines.push_back(text);
    };
    auto a = limits.admit("10.0.0.1", log);
    ASSERT_TRUE(a);
    EXPECT_FALSE(limits.admit("10.0.0.1", log));
    EXPECT_FALSE(limits.admit("10.0.0.1", log));  // the flood is said once
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Too many connections from 10.0.0.1 without the access code; closing new ones until some end.");

    auto b = limits.admit("10.0.0.2", log);
    ASSERT_TRUE(b);
    EXPECT_FALSE(limits.admit("10.0.0.3", log));  // two handshakes at once is the cap
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("Too many connections at once (2 open, 2 without the access code yet)"));

    // A phone that proved the code frees its handshake place, not its connection.
    a.handshake_done();
    auto c = limits.admit("10.0.0.1", log);
    ASSERT_TRUE(c);
    EXPECT_FALSE(limits.admit("10.0.0.4", log));  // three connections at once is the cap
    EXPECT_EQ(lines.size(), 2u);                  // the total's line was already said this minute

    // Places come back when connections end, also when moved along.
    { auto gone = std::move(b); }
    EXPECT_TRUE(limits.admit("10.0.0.4", log));
    EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace drisk
