// From a factory device to one a phone drives over the LAN: the device
// process in the segment's "dev" namespace with the local cloud and mosquitto
// on its loopback, the phone-side client in "app". One access-point datagram
// starts enrolment; once online the device announces itself as activated, a
// type-7 command reaches the application, and its report reaches both the
// LAN clients and the Python cloud.
#include "device_env.h"
#include "enrol_world.h"
#include "lan_test_util.h"
#include "p2p_topology.h"
#include "unlinked_service_fakes.h"

#include "cloud/cloud_test_env.h"
#include "cloud/tls/ravu_tls.h"
#include "common/wait_until.h"
#include "device/dp/smart_frame.h"
#include "device/enrol/gw_enrol.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "platform/reboot.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <cJSON.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/prctl.h>

namespace lan_end_to_end_test
{

namespace
{

constexpr const char* kAppNsEnv = "RAVU_LAN_APP_NS";
constexpr const char* kDevIp = "192.0.2.20";

std::mutex g_m;
std::vector<std::string> g_app; // "<thread> <id>:<value>" per delivered command

// The application: records each command with its thread and reports the
// values back, as a device does once it has applied them.
void on_obj(const QZ_RECV_OBJ_DP_S* r)
{
    char thread[16] = {};
    prctl(PR_GET_NAME, thread);
    std::string text = "{";
    std::string seen = thread;
    for (UINT_T i = 0; i < r->dps_cnt; ++i) {
        const std::string v = r->dps[i].value.dp_bool ? "true" : "false";
        text += (i > 0 ? "," : "") + std::string("\"") + std::to_string(r->dps[i].dpid) + "\":" + v;
        seen += " " + std::to_string(r->dps[i].dpid) + ":" + v;
    }
    {
        std::lock_guard<std::mutex> lock(g_m);
        g_app.push_back(seen);
    }
    sf_obj_dp_report_async(nullptr, (text + "}").c_str(), FALSE);
}

bool udp_bound(int port)
{
    char hex[8];
    std::snprintf(hex, sizeof(hex), ":%04X ", port);
    return ravu_test::read_file("/proc/self/net/udp").find(hex) != std::string::npos;
}

const char* app_ns()
{
    return std::getenv(kAppNsEnv);
}

std::string app_client(const std::string& args)
{
    return lantest::client("--host " + std::string(kDevIp) + " --version auto " + args,
                           "ip netns exec " + std::string(app_ns()) + " ");
}

TEST(LanEndToEndPeer, AccessPointDatagramToLanDrivenDevice)
{
    if (app_ns() == nullptr) {
        p2ptest::Topology topo(p2ptest::Topology::kLan);
        RAVU_NEED_UP("netns", topo.ok(), topo.log());
        std::string out;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        EXPECT_EQ(0, topo.run_self("dev", std::string(info->test_suite_name()) + "." + info->name(),
                                   std::string(kAppNsEnv) + "=" + topo.ns("app"), &out))
            << out;
        return;
    }
    ASSERT_TRUE(lantest::in_private_netns());
    cloudtest::base_up();
    devtest::start_runners();
    plat_reboot_set_catcher([] {});
    plat_resolver_map("api.test", 0x7F000001);
    plat_resolver_map("broker.test", 0x7F000001);
    plat_resolver_map("media.test", 0x7F000001);
    plat_setting_set("cloud.region.AY.api", "https://api.test/d.json");

    enroltest::LocalCloud local;
    cloudtest::CloudSim& cloud = local.cloud();
    ASSERT_TRUE(cloud.ok()) << cloud.output();
    std::istringstream users(ravu_test::read_file(cloud.file("../broker_users.txt")));
    std::string dev_id;
    std::string broker_pw;
    users >> dev_id >> broker_pw;
    cloudtest::DeviceBroker broker(dev_id, broker_pw);
    ASSERT_TRUE(broker.ok()) << broker.log_text();

    // A factory device: identity only. The bring-up starts the engine and
    // the LAN service before enrolment opens the access point.
    devtest::StoreRoot store;
    devtest::wifi_reset();
    unlinked::reset();
    std::filesystem::copy_file(cloudtest::Pki::get().file("ca.pem"), store.dir() + "ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    plat_setting_set(RAVU_TLS_CA_SETTING, "/DeviceInfo/ravu/ca.pem");
    ASSERT_EQ(OPRT_OK, store.open());
    GW_BASE_IF_S bi{};
    std::strcpy(bi.uuid, enroltest::kUuid);
    std::strcpy(bi.auth_key, enroltest::kAuthKey);
    ASSERT_EQ(OPRT_OK, wd_gw_base_if_write(&bi));
    devtest::install_recording_hooks();
    GW_CNTL_HOOKS_S hooks = *gw_cntl_get_hooks();
    gw_enrol_fill_hooks(&hooks);
    mqc_app_fill_hooks(&hooks);
    gw_cntl_set_hooks(&hooks);
    QZ_IOT_CBS_S cbs{};
    cbs.dev_obj_dp_cb = on_obj;
    gw_register_cbs(&cbs);
    ASSERT_EQ(OPRT_OK, smart_frame_init());
    const GW_CFG_S cfg{GW_VIRTUAL, GWCM_OLD, FALSE, WF_START_AP_FIRST};
    ASSERT_EQ(OPRT_OK, gw_cntl_init(&cfg, "ProdKey", "1.0.0", "1.0.0", 0, nullptr, 0));
    set_gw_ext_stat(EXT_NORMAL_S);
    ASSERT_EQ(OPRT_OK, lan_pro_cntl_init(FALSE));

    // The access point is up and its receiver listens: the phone hands over.
    ASSERT_TRUE(ravu_test::wait_until([] { return udp_bound(6669); }));
    devtest::set_station_ip(kDevIp); // what the station gets once it joins "home"
    app_client("provision --ssid home --passwd home-pw-8 --token AYabcdefgh1234");
    ASSERT_TRUE(ravu_test::wait_until([] { return get_gw_wsm_stat() == GW_ACTIVED; })) << cloud.output();
    EXPECT_EQ(1, enroltest::count_of(cloud, "ravu.device.config.get 4.1"));
    ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; })) << broker.log_text();

    // Found on the LAN as activated, under its new id.
    const std::string disc = app_client("discovery --once");
    EXPECT_NE(std::string::npos, disc.find(R"("active": 2)")) << disc;
    EXPECT_NE(std::string::npos, disc.find("\"gwId\": \"" + dev_id + "\"")) << disc;

    // A LAN command under the issued local_key: the application gets it on
    // "dpmod", and its report reaches both LAN clients and the cloud.
    const std::string local_key = get_gw_cntl()->gw_actv.local_key;
    cloudtest::MqttCloud mq(dev_id, local_key);
    ASSERT_TRUE(mq.ok()) << mq.output();
    ASSERT_TRUE(mq.follow(get_gw_cntl()->gw_if.prtl_ver)); // the version the activation announced
    const std::string out =
        app_client("command --local-key " + local_key + " --dps '{\"dps\":{\"1\":true}}'");
    EXPECT_NE(std::string::npos, out.find("report 0 {\"dps\":{\"1\":true}")) << out;
    EXPECT_NE(std::string::npos, out.find("report 1 {\"dps\":{\"1\":true}")) << out;
    const std::string rep = mq.wait_line("\"protocol\": 4", 1, std::chrono::seconds(30));
    EXPECT_NE(std::string::npos, rep.find(R"("dps": {"1": true})")) << mq.output();
    {
        std::lock_guard<std::mutex> lock(g_m);
        EXPECT_EQ(std::vector<std::string>{"dpmod 1:true"}, g_app);
    }
    // The handed-over secrets never reach the log in clear.
    const std::string log = cloudtest::LogCapture::get().text();
    EXPECT_EQ(std::string::npos, log.find("home-pw"));
    EXPECT_EQ(std::string::npos, log.find("abcdefgh"));

    lan_pro_cntl_exit();
    mqc_app_uninit();
    gw_cntl_uninit();
    store.close();
    gw_cntl_set_hooks(nullptr);
    plat_reboot_set_catcher(nullptr);
}

} // namespace

} // namespace lan_end_to_end_test
