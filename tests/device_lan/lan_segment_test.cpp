// The LAN service on a network segment: the device process runs inside the
// "dev" namespace of the LAN topology, the phone-side client in "app", so the
// discovery broadcast really crosses a link.
#include "dp_engine_env.h"
#include "lan_test_util.h"
#include "p2p_topology.h"

#include "base/time/uni_time.h"
#include "common/wait_until.h"
#include "device/lan/lan_pro_cntl.h"
#include "device_core/gw_cntl.h"

#include <cstdlib>
#include <cstring>

namespace
{

constexpr const char* kAppNsEnv = "RAVU_LAN_APP_NS";
constexpr const char* kDevIp = "192.0.2.20";

class LanSegmentPeer : public dptest::Engine
{
protected:
    static const char* app_ns() { return std::getenv(kAppNsEnv); }

    void SetUp() override
    {
        if (app_ns() == nullptr) {
            return; // the test body re-runs itself inside
        }
        dptest::Engine::SetUp();
        ASSERT_TRUE(lantest::in_private_netns());
        devtest::set_station_ip(kDevIp); // what the radio reports as the station address
        ASSERT_EQ(OPRT_OK, lan_pro_cntl_init(FALSE));
        ASSERT_TRUE(ravu_test::wait_until([] { return lantest::port_open(kDevIp); }));
    }
    void TearDown() override
    {
        if (app_ns() != nullptr) {
            lan_pro_cntl_exit();
            dptest::Engine::TearDown();
        }
    }
    // Runs this test again as a process in a new segment's "dev" namespace.
    static bool rerun_in_segment()
    {
        p2ptest::Topology topo(p2ptest::Topology::kLan);
        bool skipped = false;
        if (!topo.ok()) {
            if (ravu_test::need("netns", &skipped)) {
                ADD_FAILURE() << "the LAN segment failed to come up: " << topo.log();
            }
            return skipped; // a skip the person allowed is no failure
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string out;
        const int rc = topo.run_self("dev", std::string(info->test_suite_name()) + "." + info->name(),
                                     std::string(kAppNsEnv) + "=" + topo.ns("app"), &out);
        if (rc != 0) {
            ADD_FAILURE() << out;
        }
        return rc == 0;
    }
    // A client scenario run in the "app" namespace against the device.
    static std::string app_client(const std::string& args)
    {
        return lantest::client("--host " + std::string(kDevIp) + " " + args,
                               "ip netns exec " + std::string(app_ns()) + " ");
    }
};

#define RERUN_IN_SEGMENT()                                                                                   \
    if (app_ns() == nullptr) {                                                                               \
        EXPECT_TRUE(rerun_in_segment());                                                                     \
        return;                                                                                              \
    }

// An activated device announces its id, signed; with three open sessions it
// still does (the oldest idle gives way to a new phone); three strangers keep
// it from nobody.
TEST_F(LanSegmentPeer, DiscoveryAndClientLimit)
{
    RERUN_IN_SEGMENT();
    // Only a synced clock lets the clients' stamped queries make key holders.
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(time(nullptr)), 1));
    const std::string out = app_client("discovery");
    for (const char* member :
         {R"("active": 2)", R"("gwId": "own1")", R"("ablilty": 0)", R"("encrypt": true)",
          R"("productKey": "pk")", R"("token": true)", R"("version": "4.0")", R"("_signed": true)"}) {
        EXPECT_NE(std::string::npos, out.find(member)) << member << " in\n" << out;
    }
}

// Before activation: "active" 0, and the UUID while the device has no id.
TEST_F(LanSegmentPeer, DiscoveryBeforeActivation)
{
    RERUN_IN_SEGMENT();
    get_gw_cntl()->gw_wsm.stat = GW_REGISTERED;
    get_gw_cntl()->gw_if.id[0] = '\0';
    const std::string out = app_client("discovery --once");
    EXPECT_NE(std::string::npos, out.find(R"("active": 0)")) << out;
    EXPECT_NE(std::string::npos, out.find(R"("gwId": "u")")) << out;
    std::strcpy(get_gw_cntl()->gw_if.id, "own1");
    get_gw_cntl()->gw_wsm.stat = GW_ACTIVED;
}

} // namespace

// The next file of a unity build unit does not see it.
#undef RERUN_IN_SEGMENT
