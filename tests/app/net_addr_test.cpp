/*
 * Checks two address helpers: net_default_gateway reads the gateway of an interface's default
 * route out of route-table text, and hwl_get_local_ip_info reads an interface's address from the
 * kernel (here the loopback one) and rejects unknown, overlong or null names.
 */
#include "app/net/net_addr.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(NetAddr, DefaultGatewayFromRouteTable)
{
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    const struct {
        const char* ifname;
        const char* gw;
    } cases[] = {{"eth0", "192.0.2.1"}, {"wlan0", "192.168.1.1"}, {"eth1", ""}, {"eth", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(net_default_gateway(table, c.ifname), c.gw) << c.ifname;
    }
    EXPECT_EQ(net_default_gateway("", "eth0"), "");
    EXPECT_EQ(net_default_gateway("h\neth0 00000000 zz\neth0 00000000\n", "eth0"), "");
}

TEST(NetAddr, LoopbackFromTheKernel)
{
    NW_IP_S ip;
    ASSERT_EQ(hwl_get_local_ip_info("lo", &ip), OPRT_OK);
    EXPECT_STREQ(ip.ip, "127.0.0.1");
    EXPECT_STREQ(ip.mask, "255.0.0.0");
    EXPECT_STREQ(ip.gw, "");

    EXPECT_EQ(hwl_get_local_ip_info("no-such-if0", &ip), OPRT_COM_ERROR);
    EXPECT_EQ(hwl_get_local_ip_info("an-interface-name-too-long", &ip), OPRT_INVALID_PARM);
    EXPECT_EQ(hwl_get_local_ip_info(nullptr, &ip), OPRT_INVALID_PARM);
}

} // namespace
