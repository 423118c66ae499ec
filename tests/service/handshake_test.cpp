#include "phone_client.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace drisk {
namespace {

TEST(Handshake, AcceptedAndEndedWithZeroSummary) {
    test::RunningServer srv;
    client::PhoneClient phone("127.0.0.1", srv.port(), srv.code(), "Pixel");
    phone.end();
    ASSERT_TRUE(srv.log().wait_for("Pixel: done."));
    EXPECT_EQ(srv.log().count("Pixel connected from 127.0.0.1."), 1u);
    EXPECT_EQ(srv.log().count(
                  "Pixel: done. 0 new, 0 changed, 0 identical, 0 failed, 0 B received (0 files checked)."),
              1u);
}

}  // namespace
}  // namespace drisk
