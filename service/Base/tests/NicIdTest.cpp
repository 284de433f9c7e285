// The MAC address of the first network card, in a network namespace where
// the cards are made by the test.
#include "HardwareId.h"

#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>

#include <cstdlib>
#include <string>

namespace {

bool Sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

TEST(NicId, Eth0OrTheFirstOtherCard)
{
    QG_REQUIRE_NET_SANDBOX();
    char out[32];
    EXPECT_EQ(-1, GetNicSerialNumber(out, 13));
    EXPECT_EQ(-1, GetNicSerialNumber(out, sizeof(out)));  // only the loopback exists

    // A tunnel comes first by index but has no hardware address to offer.
    ASSERT_TRUE(Sh("ip tuntap add dev qgtun0 mode tun"));
    EXPECT_EQ(-1, GetNicSerialNumber(out, sizeof(out)));

    // Both ends carry one address: whichever comes first, the card is found.
    ASSERT_TRUE(Sh("ip link add wan0 address 02:11:22:33:44:55 type veth peer name wan1 address 02:11:22:33:44:55"));
    ASSERT_EQ(0, GetNicSerialNumber(out, sizeof(out)));
    EXPECT_STREQ("021122334455 ", out);

    ASSERT_TRUE(Sh("ip link add eth0 address 02:ab:cd:ef:01:23 type veth peer name eth0p"));
    int len = sizeof(out);
    ASSERT_EQ(0, get_netcardid(out, &len));
    EXPECT_STREQ("02ABCDEF0123 ", out);
    EXPECT_EQ(12, len);
    Sh("ip link del wan0; ip link del eth0; ip tuntap del dev qgtun0 mode tun");
}

}  // namespace
