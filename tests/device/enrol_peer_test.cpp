// Enrolment against the local cloud (cloudsrv with the "api" and "enrol"
// plugins on 443 in a network namespace of the test's own): the chain from
// the credentials handed over to the stored activation, and the cloud's
// refusals step by step.
#include "device_env.h"
#include "pending_fakes.h"

#include "base/mem/mem_pool.h"
#include "base/time/uni_time.h"
#include "cloud/cloud_peers.h"
#include "cloud/cloud_test_env.h"
#include "cloud/tls/ravu_tls.h"
#include "common/loopback_namespace.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "device/enrol/gw_enrol.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "platform/reboot.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#define ENROL_IN_OWN_NAMESPACE()                                                                             \
    if (!ravu_test::LoopbackNamespace::inside()) {                                                           \
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());                                      \
        return;                                                                                              \
    }

namespace
{

constexpr const char* kUuid = "uuid0a1b2c3d4e5f";
constexpr const char* kAuthKey = "AuthKey0123456789abcdefABCDEF012";

std::mutex g_m;
std::vector<int> g_status;
std::vector<int> g_resets;
std::vector<int> g_nw;
std::atomic<int> g_reboots{0};

std::vector<int> status_seen()
{
    std::lock_guard<std::mutex> lock(g_m);
    return g_status;
}

// The fixture of the local cloud: the device's identity, what activation
// issues (keys of 16 characters from Python's secrets), the binding token.
std::string write_fixture(const std::string& dir)
{
    const std::string file = dir + "/enrol_fixture.json";
    const std::string cmd = std::string(RAVU_PYTHON) +
                            " -c \"import json,secrets,sys; "
                            "k=lambda: secrets.token_hex(8); "
                            "json.dump({'api':{'identity':{'uuid':'" +
                            kUuid + "','authKey':'" + kAuthKey +
                            "','productKey':'ProdKey'},"
                            "'issued':{'devId':'devid0a1b2c3d','secKey':k(),'localKey':k(),'schemaId':'sch1',"
                            "'schema':'[{\\\"id\\\":1,\\\"mode\\\":\\\"rw\\\",\\\"type\\\":\\\"obj\\\","
                            "\\\"property\\\":{\\\"type\\\":\\\"bool\\\"}}]'},"
                            "'urls':{'httpUrl':'http://api.test/d.json','httpsUrl':'https://api.test/d.json',"
                            "'httpsPSKUrl':'https://api.test/d.json','mqttsUrl':'broker.test',"
                            "'mqttUrl':'broker.test','mediaMqttUrl':'media.test','stdTimeZone':'+01:00',"
                            "'dstIntervals':'[[1,2]]'}},"
                            "'enrol':{'token':'abcdefgh','region':'AY'}}, open(sys.argv[1],'w'))\" " +
                            file;
    int rc = -1;
    ravu_test::run_command(cmd, &rc);
    return rc == 0 ? file : "";
}

// The local cloud with the API and enrolment plugins on 443 and 80, from a
// fixture of its own.
class LocalCloud
{
public:
    LocalCloud()
        : fx_("/tmp/ravu_enrol_fx_"),
          cloud_({"--plugin", "api", "--plugin", "enrol", "--fixture", write_fixture(fx_.path())}, 443, 80)
    {
    }
    cloudtest::CloudSim& cloud() { return cloud_; }

private:
    ravu_test::TempDir fx_;
    cloudtest::CloudSim cloud_;
};

int count_of(cloudtest::CloudSim& cloud, const std::string& api)
{
    cJSON* j = cJSON_Parse(cloud.ctl("GET", "/ctl/api/counts", "").c_str());
    const cJSON* n = cJSON_GetObjectItem(j, api.c_str());
    const int v = cJSON_IsNumber(n) ? n->valueint : 0;
    cJSON_Delete(j);
    return v;
}

// A factory device (identity stored, nothing else) with the enrolment's
// handlers real, the radio fake and the reboot caught.
class Device
{
public:
    explicit Device(const std::string& ca)
    {
        devtest::wifi_reset();
        pending::reset();
        {
            std::lock_guard<std::mutex> lock(g_m);
            g_status.clear();
            g_resets.clear();
        }
        g_reboots = 0;
        std::filesystem::copy_file(ca, store_.dir() + "ca.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        plat_setting_set(RAVU_TLS_CA_SETTING, "/DeviceInfo/ravu/ca.pem");
        ok_ = store_.open() == OPRT_OK;
        GW_BASE_IF_S bi{};
        std::strcpy(bi.uuid, kUuid);
        std::strcpy(bi.auth_key, kAuthKey);
        ok_ = ok_ && wd_gw_base_if_write(&bi) == OPRT_OK;
        ok_ = ok_ && start();
    }
    ~Device()
    {
        mqc_app_uninit();
        gw_cntl_uninit();
        store_.close();
        gw_cntl_set_hooks(nullptr);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    bool ok() const { return ok_; }
    // A power cycle: everything stops and starts again on the same folder.
    bool restart()
    {
        mqc_app_uninit();
        gw_cntl_uninit();
        store_.close();
        return store_.open() == OPRT_OK && start();
    }
    std::map<std::string, std::string> py_records() { return store_.py_records(); }
    // The phone app hands the credentials to the access point's LAN service.
    bool hand_over(const char* token = "AYabcdefgh1234", const char* station_ip = "192.0.2.10")
    {
        if (!pending::wait("lan_ap_nw_cfg_start") || pending::ap_finish() == nullptr) {
            return false;
        }
        devtest::set_station_ip(station_ip);
        pending::ap_finish()("home", "home-pw", token);
        return true;
    }

private:
    bool start()
    {
        devtest::install_recording_hooks();
        GW_CNTL_HOOKS_S hooks = *gw_cntl_get_hooks();
        gw_enrol_fill_hooks(&hooks);
        mqc_app_fill_hooks(&hooks);
        gw_cntl_set_hooks(&hooks);
        QZ_IOT_CBS_S cbs{};
        cbs.gw_status_cb = [](GW_STATUS_E s) {
            std::lock_guard<std::mutex> lock(g_m);
            g_status.push_back(s);
        };
        cbs.gw_reset_cb = [](GW_RESET_TYPE_E t) {
            std::lock_guard<std::mutex> lock(g_m);
            g_resets.push_back(t);
        };
        gw_register_cbs(&cbs);
        const GW_CFG_S cfg{GW_VIRTUAL, GWCM_OLD, FALSE, WF_START_AP_FIRST};
        if (gw_cntl_init(&cfg, "ProdKey", "1.0.0", "1.0.0", 0, nullptr, 0) != OPRT_OK) {
            return false;
        }
        set_gw_ext_stat(EXT_NORMAL_S);
        return true;
    }
    devtest::StoreRoot store_;
    bool ok_ = false;
};

class EnrolPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!ravu_test::LoopbackNamespace::inside()) {
            return;
        }
        cloudtest::base_up(); // the log lines kept for the checks
        devtest::start_runners();
        plat_reboot_set_catcher([] { ++g_reboots; });
        plat_resolver_map("api.test", 0x7F000001);
        plat_setting_set("cloud.region.AY.api", "https://api.test/d.json");
    }
    void TearDown() override { plat_reboot_set_catcher(nullptr); }
};

TEST_F(EnrolPeer, FactoryToOnlineAndAfterAPowerCycle)
{
    ENROL_IN_OWN_NAMESPACE();
    LocalCloud local;
    cloudtest::CloudSim& cloud = local.cloud();
    ASSERT_TRUE(cloud.ok()) << cloud.output();
    cloud.state("api",
                R"({"results":{"ravu.device.dynamic.config.get 1.0":)"
                R"({"config":{"stdTimeZone":"+05:30","dstIntervals":[[1000,2000]]},"ackId":"ack-1"}}})");
    // The broker's entry for the devId the cloud will issue, written by the
    // cloud from the key it issues: mosquitto checks the device's derivation.
    std::istringstream users(ravu_test::read_file(cloud.file("../broker_users.txt")));
    std::string dev_id;
    std::string broker_pw;
    users >> dev_id >> broker_pw;
    ASSERT_EQ(16u, broker_pw.size());
    cloudtest::DeviceBroker broker(dev_id, broker_pw);
    ASSERT_TRUE(broker.ok()) << broker.log_text();
    plat_resolver_map("broker.test", 0x7F000001);
    plat_resolver_map("media.test", 0x7F000001);

    Device dev(cloudtest::Pki::get().file("ca.pem"));
    ASSERT_TRUE(dev.ok());
    get_gw_cntl()->get_wf_nw_stat_cb = [](GW_WIFI_NW_STAT_E st) {
        std::lock_guard<std::mutex> lock(g_m);
        g_nw.push_back(st);
    };

    // The open access point "Lumivale-" with the MAC's last two bytes.
    ASSERT_TRUE(ravu_test::wait_until([] {
        std::lock_guard<std::mutex> lock(devtest::wifi().m);
        return !devtest::wifi().ap_ssid.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(devtest::wifi().m);
        EXPECT_EQ("Lumivale-AB0C", devtest::wifi().ap_ssid);
        EXPECT_EQ(WAAM_OPEN, devtest::wifi().ap_auth);
    }
    get_gw_cntl()->gw_if.sync = TRUE; // versions to send, as after a firmware change
    ASSERT_TRUE(dev.hand_over());
    ASSERT_TRUE(ravu_test::wait_until([] { return get_gw_cntl()->gw_wsm.stat == GW_ACTIVED; },
                                      std::chrono::seconds(20)))
        << cloud.output();
    // Factory state at start-up, activation stored, cloud services started.
    ASSERT_TRUE(ravu_test::wait_until([] { return status_seen().size() >= 3; }));
    EXPECT_EQ((std::vector<int>{2, 1, 3}), status_seen());
    {
        std::lock_guard<std::mutex> lock(devtest::wifi().m);
        EXPECT_TRUE(devtest::wifi().ap_ssid.empty()); // stopped
        EXPECT_EQ(std::vector<std::string>{"home"}, devtest::wifi().connects);
    }
    EXPECT_EQ(1, count_of(cloud, "ravu.device.config.get 4.1"));
    EXPECT_EQ(1, count_of(cloud, "ravu.device.active 4.1"));
    GW_WORK_STAT_MAG_S wsm{};
    ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&wsm));
    EXPECT_EQ(GW_ACTIVED, wsm.stat);
    GW_ACTV_IF_S ai{};
    ASSERT_EQ(OPRT_OK, wd_gw_actv_if_read(&ai));
    cJSON* st = cJSON_Parse(cloud.state("api").c_str());
    const cJSON* issued = cJSON_GetObjectItem(st, "issued");
    EXPECT_STREQ(cJSON_GetObjectItem(issued, "secKey")->valuestring, ai.key);
    EXPECT_STREQ(cJSON_GetObjectItem(issued, "localKey")->valuestring, ai.local_key);
    cJSON_Delete(st);
    EXPECT_STREQ("broker.test", ai.mq_proto_url);
    EXPECT_STREQ("+01:00", ai.time_zone);
    GW_DESC_IF_S di{};
    ASSERT_EQ(OPRT_OK, wd_gw_desc_if_read(&di));
    EXPECT_STREQ("devid0a1b2c3d", di.id);
    EXPECT_STREQ("sch1", di.schema_id);
    EXPECT_EQ(1u, pending::calls("timer_task_init").size());
    EXPECT_EQ(1u, pending::calls("iot_gw_skill_result_cb").size());
    // The secrets never reach the log in clear.
    const std::string log = cloudtest::LogCapture::get().text();
    EXPECT_NE(std::string::npos, log.find("region:AY token:****** regkey:******"));
    EXPECT_EQ(std::string::npos, log.find("home-pw"));
    EXPECT_EQ(std::string::npos, log.find("abcdefgh"));

    // With the versions to send ("sync" of a new description): versions, then
    // skills, and "sync" cleared.
    EXPECT_TRUE(
        ravu_test::wait_until([] { return get_gw_cntl()->gw_if.sync == FALSE; }, std::chrono::seconds(20)));
    EXPECT_EQ(1, count_of(cloud, "ravu.device.versions.update 4.1"));
    EXPECT_EQ(1, count_of(cloud, "ravu.device.skill.update 1.0"));

    // Online: logged in to mosquitto, network status 11, and a cloud command
    // with "ackId" answered with protocol 26.
    ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }, std::chrono::seconds(20)))
        << broker.log_text();
    EXPECT_TRUE(ravu_test::wait_until([] {
        std::lock_guard<std::mutex> lock(g_m);
        return !g_nw.empty() && g_nw.back() == STAT_MQTT_ONLINE;
    }));
    {
        cloudtest::MqttCloud mq(dev_id, ai.local_key);
        ASSERT_TRUE(mq.ok());
        ASSERT_TRUE(
            mq.command(R"({"op":"send","protocol":5,"data":{"dps":{"1":true}},"extra":{"ackId":"e2e-1"}})"));
        EXPECT_FALSE(mq.wait_line("\"protocol\": 26").empty()) << mq.output();
        EXPECT_TRUE(pending::wait("sf_send_gw_dev_cmd"));
    }
    // 10 s after the activated step: the reset log and the dynamic
    // configuration, whose zone and summer table apply and whose "ackId" is
    // acknowledged.
    devtest::advance_clock_ms(10000);
    EXPECT_TRUE(
        ravu_test::wait_until([&] { return count_of(cloud, "ravu.device.dynamic.config.ack 1.0") == 1; },
                              std::chrono::seconds(20)));
    EXPECT_EQ(1, count_of(cloud, "vorn.online.debug.log "));
    INT_T zone = 0;
    ASSERT_EQ(OPRT_OK, uni_get_time_zone_seconds(&zone));
    EXPECT_EQ(5 * 3600 + 30 * 60, zone);
    EXPECT_TRUE(uni_is_in_sum_zone(1500));
    EXPECT_STREQ("+05:30", get_gw_cntl()->gw_actv.time_zone);

    // The independent reader finds the activation stored.
    const auto recs = dev.py_records();
    ASSERT_TRUE(recs.count("gw_wsm") == 1 && recs.count("gw_ai") == 1);
    const auto value = [](const std::string& typed) { return typed.substr(typed.find(':') + 1); };
    EXPECT_EQ("2", value(devtest::members(recs.at("gw_wsm"))["stat"])) << recs.at("gw_wsm");
    EXPECT_EQ(std::string("\"") + ai.key + "\"", value(devtest::members(recs.at("gw_ai"))["key"]));

    // A power cycle: online again with no lookup and no activation.
    const size_t logins = broker.log_count("as " + dev_id);
    ASSERT_TRUE(dev.restart());
    ASSERT_TRUE(ravu_test::wait_until([&] { return broker.log_count("as " + dev_id) > logins; },
                                      std::chrono::seconds(20)));
    EXPECT_EQ(1, count_of(cloud, "ravu.device.config.get 4.1"));
    EXPECT_EQ(1, count_of(cloud, "ravu.device.active 4.1"));
    EXPECT_EQ(3, status_seen().back());
}

// The cloud's refusals, one device start per row.
TEST_F(EnrolPeer, RefusalTable)
{
    ENROL_IN_OWN_NAMESPACE();
    LocalCloud local;
    cloudtest::CloudSim& cloud = local.cloud();
    ASSERT_TRUE(cloud.ok()) << cloud.output();
    const std::string ca = cloudtest::Pki::get().file("ca.pem");

    {
        SCOPED_TRACE("DEV_ID_ILLEGAL: registered again and activated");
        ASSERT_TRUE(cloud.reset());
        cloud.ctl("POST", "/ctl/api/fault",
                  R"({"api":"ravu.device.active","kind":"error","errorCode":"DEV_ID_ILLEGAL"})");
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(ravu_test::wait_until([] { return get_gw_cntl()->gw_wsm.stat == GW_ACTIVED; },
                                          std::chrono::seconds(20)));
        EXPECT_EQ(2, count_of(cloud, "ravu.device.active 4.1"));
    }
    {
        SCOPED_TRACE("DEVICE_ALREADY_BIND: refused, no further request");
        ASSERT_TRUE(cloud.reset());
        cloud.ctl(
            "POST", "/ctl/api/fault",
            R"({"api":"ravu.device.active","kind":"error","errorCode":"DEVICE_ALREADY_BIND","times":0})");
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(ravu_test::wait_until([] { return get_gw_ext_stat() == EXT_CLOUD_REFUSED; },
                                          std::chrono::seconds(20)));
        GW_WIFI_NW_STAT_E nw = STAT_LOW_POWER;
        ASSERT_EQ(OPRT_OK, get_wf_gw_nw_status(&nw));
        EXPECT_EQ(STAT_UNPROVISION_AP_STA_UNCFG, nw);
        devtest::advance_clock_ms(5000);
        EXPECT_EQ(1, count_of(cloud, "ravu.device.active 4.1"));
    }
    {
        SCOPED_TRACE("unknown code: unactivated and rebooted");
        ASSERT_TRUE(cloud.reset());
        cloud.ctl("POST", "/ctl/api/fault",
                  R"({"api":"ravu.device.active","kind":"error","errorCode":"SOMETHING_NEW","times":0})");
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(ravu_test::wait_until([] { return g_reboots.load() == 1; }, std::chrono::seconds(20)));
        GW_WORK_STAT_MAG_S wsm{};
        ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&wsm));
        EXPECT_EQ(GW_REGISTERED, wsm.stat);
        std::lock_guard<std::mutex> lock(g_m);
        EXPECT_EQ(std::vector<int>{2}, g_resets);
    }
    {
        SCOPED_TRACE("no localKey: one activation, nothing stored");
        ASSERT_TRUE(cloud.reset());
        cloud.state("enrol", R"({"drop":"localKey"})");
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(ravu_test::wait_until([] {
            return cloudtest::LogCapture::get().text().find("data format error:[") != std::string::npos;
        }));
        devtest::advance_clock_ms(60000);
        EXPECT_EQ(1, count_of(cloud, "ravu.device.active 4.1"));
        EXPECT_EQ(GW_REGISTERED, get_gw_cntl()->gw_wsm.stat);
        EXPECT_EQ(std::string::npos, cloudtest::LogCapture::get().text().find("data format error:{"));
    }
    // Retries run on the tick seam: after each failure the step logs (marker)
    // the clock moves by a second, never while a request is under way.
    const auto until_ext_stat = [](GW_EXT_STAT_T want, const std::string& marker) {
        const size_t from = cloudtest::LogCapture::get().text().size();
        size_t seen = 0;
        return ravu_test::wait_until(
            [&] {
                const std::string log = cloudtest::LogCapture::get().text().substr(from);
                size_t n = 0;
                for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
                    ++n;
                }
                if (n > seen) {
                    seen = n;
                    devtest::advance_clock_ms(1000);
                }
                return get_gw_ext_stat() == want;
            },
            std::chrono::seconds(60));
    };
    {
        SCOPED_TRACE("10 failed lookups: enrolment ends, no 11th");
        ASSERT_TRUE(cloud.reset());
        cloud.ctl("POST", "/ctl/api/fault",
                  R"({"api":"ravu.device.config.get","kind":"sign_bad","times":0})");
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(until_ext_stat(EXT_REG_FAIL, "http_gw_get_cloud_url error"));
        devtest::advance_clock_ms(3000);
        EXPECT_EQ(10, count_of(cloud, "ravu.device.config.get 4.1"));
    }
    {
        SCOPED_TRACE("20 failed activations: enrolment ends");
        ASSERT_TRUE(cloud.reset());
        cloud.ctl("POST", "/ctl/api/fault", R"({"api":"ravu.device.active","kind":"sign_bad","times":0})");
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(until_ext_stat(EXT_REG_FAIL, "gw_active error"));
        EXPECT_EQ(20, count_of(cloud, "ravu.device.active 4.1"));
    }
    {
        SCOPED_TRACE("no station address: the 82nd round ends enrolment without a lookup");
        ASSERT_TRUE(cloud.reset());
        const size_t before = cloudtest::LogCapture::get().text().size();
        Device dev(ca);
        ASSERT_TRUE(dev.ok() && dev.hand_over("AYabcdefgh1234", ""));
        ASSERT_TRUE(until_ext_stat(EXT_REG_FAIL, "net work unavailable cnt"));
        const std::string log = cloudtest::LogCapture::get().text().substr(before);
        size_t rounds = 0;
        for (size_t at = log.find("net work unavailable cnt"); at != std::string::npos;
             at = log.find("net work unavailable cnt", at + 1)) {
            ++rounds;
        }
        EXPECT_EQ(82u, rounds);
        EXPECT_EQ(0, count_of(cloud, "ravu.device.config.get 4.1"));
    }
    {
        SCOPED_TRACE("router not found: the LAN service starts and the lookup is made");
        ASSERT_TRUE(cloud.reset());
        devtest::wifi().connect_result = -1006;
        Device dev(ca);
        devtest::wifi().connect_result = -1006;
        ASSERT_TRUE(dev.ok() && dev.hand_over());
        ASSERT_TRUE(ravu_test::wait_until([] { return get_gw_cntl()->gw_wsm.stat == GW_ACTIVED; },
                                          std::chrono::seconds(20)));
        EXPECT_EQ(1u, pending::calls("lan_pro_cntl_init").size());
        EXPECT_EQ("0", pending::calls("lan_pro_cntl_init")[0].arg);
    }
}

} // namespace
