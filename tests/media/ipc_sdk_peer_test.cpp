// The facade end to end: an application that makes only the facade's calls,
// in the order the intercom makes them, gets an activated, online device on
// the local cloud (cloudsrv with the "api" and "enrol" plugins, mosquitto),
// whose data-point reports the Python cloud decodes to the values sent. Run
// in a network namespace of its own (fixed ports 443 and 1883).
#include "log_capture.h"
#include "sd_test_app.h"
#include "unlinked_service_fakes.h"

#include "base/kv_test_util.h"
#include "base/net/dns_cache.h"
#include "base/time/uni_time.h"
#include "cloud/cloud_peers.h"
#include "cloud/tls/ravu_tls.h"
#include "common/loopback_namespace.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "device_core/gw_cntl.h"
#include "device_env.h"
#include "media/facade/ravu_ipc_sdk.h"
#include "platform/reboot.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr const char* kUuid = "uuid0a1b2c3d4e5f";
constexpr const char* kAuthKey = "AuthKey0123456789abcdefABCDEF012";
constexpr const char* kToken = "AYabcdefgh1234"; // region, binding token, registration key
constexpr const char* kDebugPass = "dbg-pass-93";

std::mutex g_log_m;
std::string g_log;

void keep_log(const char* str, FILE*)
{
    std::lock_guard<std::mutex> lock(g_log_m);
    g_log += str;
}

std::string log_text()
{
    std::lock_guard<std::mutex> lock(g_log_m);
    return g_log;
}

// The local cloud's fixture: identity, what activation issues (keys from
// Python's secrets) with a schema of one data point of each reported kind.
std::string write_fixture(const std::string& dir)
{
    const std::string file = dir + "/facade_fixture.json";
    const std::string schema =
        R"([{"id":101,"mode":"rw","type":"obj","property":{"type":"bool"}},)"
        R"({"id":102,"mode":"rw","type":"obj","property":{"type":"value","min":-100,"max":100,"scale":0,"step":1}},)"
        R"({"id":103,"mode":"rw","type":"obj","property":{"type":"string","maxlen":16}},)"
        R"({"id":104,"mode":"rw","type":"obj","property":{"type":"enum","range":["0","1","2","3"]}},)"
        R"({"id":105,"mode":"rw","type":"obj","property":{"type":"bitmap","maxlen":8}}])";
    const std::string py = R"(import json,secrets,sys
k=lambda: secrets.token_hex(8)
json.dump({'api':{'identity':{'uuid':sys.argv[2],'authKey':sys.argv[3],'productKey':'ProdKey'},
  'issued':{'devId':'devid0a1b2c3d','secKey':k(),'localKey':k(),'schemaId':'sch1','schema':sys.argv[4]},
  'urls':{'httpUrl':'http://api.test/d.json','httpsUrl':'https://api.test/d.json',
    'httpsPSKUrl':'https://api.test/d.json','mqttsUrl':'broker.test','mqttUrl':'broker.test',
    'mediaMqttUrl':'media.test','stdTimeZone':'+08:00','dstIntervals':'[]'}},
  'enrol':{'token':'abcdefgh','region':'AY'}}, open(sys.argv[1],'w'))
)";
    std::ofstream(dir + "/fx.py") << py;
    std::ofstream(dir + "/schema.txt") << schema;
    int rc = -1;
    ravu_test::run_command(std::string(RAVU_PYTHON) + " " + dir + "/fx.py " + file + " " + kUuid + " " +
                               kAuthKey + " \"$(cat " + dir + "/schema.txt)\"",
                           &rc);
    return rc == 0 ? file : "";
}

// The decoded data-point reports (protocol 4) the Python cloud has seen: each
// one's "dps" object, printed.
std::vector<std::string> reports_seen(const cloudtest::MqttCloud& mq)
{
    std::vector<std::string> out;
    for (const std::string& line : mq.lines("\"protocol\": 4")) {
        cJSON* j = cJSON_Parse(line.c_str());
        const cJSON* dps =
            cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(j, "doc"), "data"), "dps");
        if (dps != nullptr) {
            char* text = cJSON_PrintUnformatted(dps);
            out.emplace_back(text);
            cJSON_free(text);
        }
        cJSON_Delete(j);
    }
    return out;
}

void run_bring_up()
{
    kvtest::TempRoot root;
    ravu_test::TempDir fx("/tmp/ravu_facade_fx_");
    cloudtest::CloudSim cloud({"--plugin", "api", "--plugin", "enrol", "--fixture", write_fixture(fx.path())},
                              443, 80);
    ASSERT_TRUE(cloud.ok()) << cloud.output();
    std::istringstream users(ravu_test::read_file(cloud.file("../broker_users.txt")));
    std::string dev_id;
    std::string broker_pw;
    users >> dev_id >> broker_pw;
    cloudtest::DeviceBroker broker(dev_id, broker_pw);
    ASSERT_TRUE(broker.ok()) << broker.log_text();
    for (const char* name : {"api.test", "broker.test", "media.test"}) {
        plat_resolver_map(name, 0x7F000001);
    }
    plat_setting_set("cloud.region.AY.api", "https://api.test/d.json");
    std::filesystem::copy_file(cloudtest::Pki::get().file("ca.pem"), root.dir() + "ca.pem");
    plat_setting_set(RAVU_TLS_CA_SETTING, std::string(kvtest::kDir) + "ca.pem");
    plat_setting_set("wifi.debug_passwd", kDebugPass);
    plat_reboot_set_catcher([] {});
    devtest::wifi_reset();
    devtest::set_station_ip("192.0.2.10");
    sdtest::sdk_calls().reset();

    // Refusals before anything starts.
    EXPECT_EQ(OPRT_COM_ERROR, ravu_ipc_start_sdk(WIFI_INIT_DEBUG, kToken));
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_init_sdk(nullptr));
    const RAVU_IPC_ENV_VAR_S env = sdtest::app_env(kvtest::kDir, kUuid, kAuthKey);
    ASSERT_EQ(OPRT_OK, ravu_ipc_init_sdk(&env));
    ASSERT_EQ(OPRT_OK, SetlogFile(keep_log));
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_start_sdk(WIFI_INIT_NULL, kToken));
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_start_sdk(static_cast<WIFI_INIT_MODE_E>(7), kToken));
    EXPECT_TRUE(cloud.journal().empty());
    EXPECT_EQ(0u, broker.log_count(dev_id));
    EXPECT_FALSE(get_gw_cntl()->is_init);

    // The intercom's order: init, start in debug mode with the token, log level.
    const std::thread::id caller = std::this_thread::get_id();
    ASSERT_EQ(OPRT_OK, ravu_ipc_start_sdk(WIFI_INIT_DEBUG, kToken));
    ASSERT_EQ(OPRT_OK, ravu_ipc_set_log_attr(0, "./ravulog"));
    EXPECT_FALSE(std::filesystem::exists("./ravulog"));
    ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_register_status() == E_IPC_ACTIVEATED; }))
        << cloud.output();
    ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_mqtt_status() == 1; })) << broker.log_text();
    ASSERT_TRUE(ravu_test::wait_until([] { return sdtest::sdk_calls().count("status 7") >= 1; }));
    for (const auto& c : sdtest::sdk_calls().all()) {
        if (c.what == "status 7") {
            EXPECT_NE(caller, c.thread); // on a core thread
        }
    }
    {
        std::lock_guard<std::mutex> lock(devtest::wifi().m);
        EXPECT_EQ(std::vector<std::string>{"wexo"}, devtest::wifi().connects);
    }
    EXPECT_EQ(1, cloud.api_count("ravu.device.active 4.1"));
    EXPECT_EQ(1u, unlinked::calls("log_serv_init").size());

    // The report table, decoded by the Python cloud.
    cloudtest::MqttCloud mq(dev_id, get_gw_cntl()->gw_actv.local_key);
    ASSERT_TRUE(mq.ok()) << mq.output();
    ASSERT_TRUE(mq.follow(get_gw_cntl()->gw_if.prtl_ver)); // the version the device chose
    INT_T on = 1;
    INT_T minus5 = -5;
    char door[] = "DOOR 1";
    char three[] = "3";
    UINT_T bits = 0x5;
    struct Row {
        BYTE_T dp;
        DP_PROP_TP_E type;
        VOID_T* val;
        std::string seen;
    };
    const Row rows[] = {
        {101, PROP_BOOL, &on, R"({"101":true})"},     {102, PROP_VALUE, &minus5, R"({"102":-5})"},
        {103, PROP_STR, door, R"({"103":"DOOR 1"})"}, {104, PROP_ENUM, three, R"({"104":"3"})"},
        {105, PROP_BITMAP, &bits, R"({"105":5})"},
    };
    size_t n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.seen);
        ASSERT_EQ(OPRT_OK, ravu_ipc_dp_report(nullptr, r.dp, r.type, r.val, 1));
        ++n;
        ASSERT_TRUE(ravu_test::wait_until([&] { return reports_seen(mq).size() >= n; })) << mq.output();
        EXPECT_EQ(r.seen, reports_seen(mq).back());
    }
    // Refusals send nothing.
    EXPECT_EQ(OPRT_COM_ERROR, ravu_ipc_dp_report(nullptr, 101, 5, &on, 1));
    EXPECT_EQ(OPRT_COM_ERROR, ravu_ipc_dp_report(nullptr, 101, PROP_BOOL, nullptr, 1));
    // A report that does go out marks the end: nothing came in between.
    ASSERT_EQ(OPRT_OK, ravu_ipc_dp_report(nullptr, 102, PROP_VALUE, &on, 1));
    ASSERT_TRUE(ravu_test::wait_until([&] { return reports_seen(mq).size() >= n + 1; }));
    EXPECT_EQ(R"({"102":1})", reports_seen(mq).back());
    EXPECT_EQ(n + 1, reports_seen(mq).size());

    // The synchronous report returns once the cloud has the composed value.
    EXPECT_EQ(OPRT_OK, ravu_ipc_dp_report_sync(nullptr, 102, PROP_VALUE, &minus5, 1, 5));
    ASSERT_TRUE(ravu_test::wait_until([&] { return reports_seen(mq).size() >= n + 2; })) << mq.output();
    EXPECT_EQ(R"({"102":-5})", reports_seen(mq).back());

    // The custom reports and the upgrade progress, as the cloud reads them.
    ASSERT_EQ(OPRT_OK, ravu_ipc_report_living_msg(3, 0, 5));
    ASSERT_EQ(OPRT_OK, ravu_ipc_report_p2p_msg());
    ASSERT_EQ(OPRT_OK, ravu_ipc_upgrade_progress_report(40));
    const struct {
        const char* protocol;
        std::string data;
    } custom[] = {
        {"305", R"({"type":"echo_chrome_warn","devId":")" + dev_id + R"(","error_code":3})"},
        {"303", R"({"cmd":"startup_notify"})"},
        {"16", R"({"progress":"40","firmwareType":0})"},
    };
    for (const auto& c : custom) {
        SCOPED_TRACE(c.protocol);
        const std::string line = mq.wait_line(std::string("\"protocol\": ") + c.protocol + ",");
        ASSERT_FALSE(line.empty()) << mq.output();
        cJSON* j = cJSON_Parse(line.c_str());
        char* data = cJSON_PrintUnformatted(cJSON_GetObjectItem(cJSON_GetObjectItem(j, "doc"), "data"));
        EXPECT_EQ(c.data, data != nullptr ? data : "");
        cJSON_free(data);
        cJSON_Delete(j);
    }

    // Each status change reached the application once.
    EXPECT_EQ(1u, sdtest::sdk_calls().count("status 7"));
    const std::string log = log_text();
    EXPECT_NE(std::string::npos, log.find("type[5] not support"));
    EXPECT_NE(std::string::npos, log.find("input error"));
    for (const char* secret : {kDebugPass, "abcdefgh"}) {
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    }
}

TEST(IpcSdkPeer, BringUpEndToEndAndReportTable)
{
    if (!ravu_test::LoopbackNamespace::inside()) {
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());
        return;
    }
    run_bring_up();
    // The core's threads keep running: leave without tearing them down.
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The forced clock sync against the API double, on a device whose cloud
// addresses and key are in place: one request while the clock is not the
// cloud's, none once it is.
void run_forced_time_sync()
{
    media_test::LogCapture capture;
    ASSERT_EQ(OPRT_OK, uni_time_init());
    unw_init_dns_cache();
    ravu_test::TempDir fx("/tmp/ravu_facade_fx_");
    cloudtest::CloudSim cloud({"--plugin", "api", "--fixture", write_fixture(fx.path())});
    ASSERT_TRUE(cloud.ok()) << cloud.output();
    cloud.state("api", R"({"clock":{"mode":"fixed","value":1709208000}})");
    GW_CNTL_S* gw = get_gw_cntl();
    std::snprintf(gw->gw_actv.http_url, sizeof gw->gw_actv.http_url, "http://127.0.0.1:%u/d.json",
                  static_cast<unsigned>(cloud.http_port()));
    gw->gw_actv.https_url[0] = '\0';
    std::snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", "devid0a1b2c3d");
    cJSON* st = cJSON_Parse(cloud.state("api").c_str());
    std::snprintf(gw->gw_actv.key, sizeof gw->gw_actv.key, "%s",
                  cJSON_GetObjectItem(cJSON_GetObjectItem(st, "issued"), "secKey")->valuestring);
    cJSON_Delete(st);

    TIME_T utc = 0;
    INT_T zone = -1;
    // Not the cloud's time yet, not even once the application has set one.
    EXPECT_NE(OPRT_OK, ravu_ipc_get_service_time(&utc, &zone));
    ASSERT_EQ(OPRT_OK, ravu_ipc_set_service_time(1000));
    EXPECT_NE(OPRT_OK, ravu_ipc_get_service_time(&utc, &zone));
    EXPECT_NEAR(1000, utc, 2);
    ASSERT_EQ(OPRT_OK, ravu_ipc_get_service_time_force(&utc, &zone)) << cloud.output();
    EXPECT_NEAR(1709208000, utc, 2);
    EXPECT_EQ(1, cloud.api_count("ravu.device.timer.count 4.0"));
    EXPECT_TRUE(media_test::LogCapture::has("no service time now, force sync"));
    ASSERT_EQ(OPRT_OK, ravu_ipc_get_service_time_force(&utc, &zone));
    EXPECT_EQ(OPRT_OK, ravu_ipc_get_service_time(&utc, &zone));
    EXPECT_EQ(1, cloud.api_count("ravu.device.timer.count 4.0"));
    EXPECT_EQ(0, zone);

    // The upgrade status for the cloud: the device itself, then another one by id.
    EXPECT_EQ(OPRT_OK, ravu_ipc_upgrade_progress_status(nullptr, 0, 2));
    EXPECT_EQ(OPRT_OK, ravu_ipc_upgrade_progress_status("sub0a1b2c3d", 0, 4));
    EXPECT_EQ(2, cloud.api_count("ravu.device.upgrade.status.update 4.1"));
    EXPECT_TRUE(media_test::LogCapture::has("send gw upgrade status to app [2]"));
    EXPECT_TRUE(media_test::LogCapture::has("send devId[sub0a1b2c3d] upgrade status to app [4]"));
}

} // namespace

TEST(IpcSdkPeer, ForcedTimeSyncAsksTheCloudOnce)
{
    if (!ravu_test::LoopbackNamespace::inside()) {
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());
        return;
    }
    run_forced_time_sync();
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}
