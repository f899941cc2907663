// The server consults its accept gate: with a limit of one connection a
// second and a clock that stands still, a second connection waits in the
// backlog until the test moves the clock. Through the real server on
// loopback, in a namespace of its own.
#include "lan_peer_fixture.h"

#include "device/lan/lan_link.h"

#include <atomic>
#include <fstream>
#include <string>

namespace lan_server_gate_test
{

namespace
{

std::atomic<long long> g_mono{7000000};

long long still_mono(VOID_T*)
{
    return g_mono.load();
}

// The port listens (read from the kernel's table: a probe would be a
// connection the gate counts).
bool listening()
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
        if (line.find(":1A0C 00000000:0000 0A") != std::string::npos) {
            return true;
        }
    }
    return false;
}

LAN_SERVER_STATS_S stats()
{
    LAN_SERVER_STATS_S s{};
    lan_pro_cntl_get_stats(&s);
    return s;
}

class LanServerGatePeer : public LanLinkPeer
{
protected:
    void SetUp() override
    {
        if (!ravu_test::LoopbackNamespace::inside()) {
            return;
        }
        dptest::Engine::SetUp();
        ASSERT_TRUE(lantest::in_private_netns());
        LAN_CLOCK_S clock = lan_device_clock();
        clock.mono_ms = still_mono;
        LAN_POLICY_S policy = lan_policy_of("3.1");
        policy.accepts_per_s = 1;
        policy.floor_record = nullptr;
        ASSERT_EQ(OPRT_OK, lan_pro_cntl_start(&clock, &policy));
        ASSERT_TRUE(ravu_test::wait_until(listening));
    }
};

TEST_F(LanServerGatePeer, ASecondConnectionWaitsForTheNextSecond)
{
    RERUN_OUTSIDE_WITH("RAVU_SETTING_LAN_CODEC_VERSION=3.1");
    const int first = lantest::lan_connect();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(lantest::heartbeat(first));
    const int second = lantest::lan_connect(); // completed by the kernel: in the backlog
    ASSERT_GE(second, 0);
    static const unsigned char hb[24] = {0, 0, 0x55, 0xAA, 0, 0, 0, 1, 0, 0, 0,    9,
                                         0, 0, 0,    8,    0, 0, 0, 0, 0, 0, 0xAA, 0x55};
    ASSERT_EQ(static_cast<ssize_t>(sizeof(hb)), send(second, hb, sizeof(hb), MSG_NOSIGNAL));
    // Two rounds of the server after the second connection came: an accept
    // in the first would be done by the answer of the second.
    ASSERT_TRUE(lantest::heartbeat(first));
    ASSERT_TRUE(lantest::heartbeat(first));
    EXPECT_EQ(1u, stats().accepted);
    EXPECT_EQ(1u, stats().held_back);
    EXPECT_EQ(1, lan_pro_cntl_get_valid_connect_cnt());

    g_mono += 1000; // the next second: the gate opens
    unsigned char ans[28];
    EXPECT_TRUE(lantest::recv_all(second, ans, sizeof(ans))); // accepted, its heartbeat read and answered
    EXPECT_EQ(2u, stats().accepted);
    close(second);
    close(first);
}

} // namespace

} // namespace lan_server_gate_test
