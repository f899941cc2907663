// The network service against a real wired link: the test re-runs itself in
// a network namespace of its own where "eth0" is one end of a veth pair whose
// other end ("lan0") stands for the wired peer; pulling the cable is taking
// "lan0" down.
#include "app/app_state.h"
#include "app/net_addr.h"
#include "app/net_link.h"
#include "app/net_service.h"
#include "common/loopback_namespace.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "device_root.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

constexpr const char* kInside = "RAVU_NET_NS_INSIDE";

// Runs the current test again inside a fresh namespace with the wired link set up.
int run_in_namespace()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string setup =
        "ip link set lo up && ip link add eth0 type veth peer name lan0 && "
        "ip addr add 192.0.2.20/24 dev eth0 && ip link set eth0 up && ip link set lan0 up && "
        "ip route add default via 192.0.2.1 dev eth0 && exec " +
        ravu_test::self_command(std::string(info->test_suite_name()) + "." + info->name(),
                                std::string(kInside) + "=1");
    int rc = -1;
    const std::string out = ravu_test::run_command("unshare --net /bin/sh -c \"" + setup + "\" 2>&1", &rc);
    if (rc != 0) {
        std::fprintf(stderr, "%s\n", out.substr(out.size() > 20000 ? out.size() - 20000 : 0).c_str());
    }
    return rc;
}

bool inside()
{
    return std::getenv(kInside) != nullptr;
}

void lan(const char* state)
{
    ASSERT_EQ(ravu_test::run(std::vector<std::string>{"/usr/sbin/ip", "link", "set", "lan0", state}), 0);
    ASSERT_TRUE(ravu_test::wait_until(
        [state] { return hwl_bnw_station_conn() == (std::string(state) == "up" ? 1 : 0); }));
}

VOID_T no_wait(UINT_T) {}

TEST(NetNamespace, AddressesFromTheKernel)
{
    if (!inside()) {
        ASSERT_EQ(run_in_namespace(), 0);
        return;
    }
    NW_IP_S ip{};
    ASSERT_EQ(hwl_get_local_ip_info("eth0", &ip), OPRT_OK);
    EXPECT_STREQ(ip.ip, "192.0.2.20");
    EXPECT_STREQ(ip.mask, "255.255.255.0");
    EXPECT_STREQ(ip.gw, "192.0.2.1"); // the default route, not the broadcast address
    ASSERT_EQ(hwl_bnw_get_ip(&ip), OPRT_OK);
    EXPECT_STREQ(ip.ip, "192.0.2.20");
    NW_MAC_S mac{};
    EXPECT_EQ(hwl_bnw_get_mac(&mac), OPRT_OK);
}

TEST(NetNamespace, CableLossSwitchesToWifiAndBack)
{
    if (!inside()) {
        ASSERT_EQ(run_in_namespace(), 0);
        return;
    }
    DeviceRoot root;
    RAVU_APP_State_Reset();
    NetServiceReset();
    const NET_SEAMS_S seams = {no_wait, nullptr}; // the real carrier of eth0
    NetSetSeams(&seams);
    APP_STATE_S& st = *RAVU_APP_State();
    lan("up");
    st.ConnectType = 1;

    lan("down");
    INT_T count = 0;
    for (int i = 0; i < 4; ++i) {
        NetStatusDetPass(&count);
    }
    EXPECT_EQ(st.ConnectType, 1);
    NetStatusDetPass(&count);
    EXPECT_EQ(st.ConnectType, 0);

    lan("up");
    for (int i = 0; i < 4; ++i) {
        NetStatusDetPass(&count);
    }
    EXPECT_EQ(st.ConnectType, 0);
    NetStatusDetPass(&count);
    EXPECT_EQ(st.ConnectType, 1);
    NetServiceReset();
    RAVU_APP_State_Reset();
}

} // namespace
