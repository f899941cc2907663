// The report path through the real MQTT channel: mosquitto and the Python
// cloud in a network namespace of the test's own, the engine over the
// schema fixture. What the cloud decoded is the judge.
#include "dp_engine_env.h"

#include "base/log/log.h"
#include "cloud/cloud_peers.h"
#include "common/log_lines.h"
#include "common/loopback_namespace.h"
#include "common/wait_until.h"
#include "device/dp/smart_frame.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"
#include "platform/resolver.h"

#include <cJSON.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr const char* kKey = "secKey0123456789";
constexpr const char* kLocalKey = "0123456789abcdef";
constexpr UINT_T kProbeProtocol = 97; // a protocol of this test's own

std::string py_passwd(const std::string& key)
{
    int rc = -1;
    std::string out =
        ravu_test::run_command(std::string(RAVU_PYTHON) +
                                   " -c \"import hashlib,sys; "
                                   "print(hashlib.md5(sys.argv[1].encode()).hexdigest()[8:24], end='')\" " +
                                   key,
                               &rc);
    return out;
}

std::string dps_of(const std::string& line)
{
    cJSON* j = cJSON_Parse(line.c_str());
    const cJSON* data = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "doc"), "data");
    char* t = cJSON_PrintUnformatted(cJSON_GetObjectItem(data, "dps"));
    std::string s = t != nullptr ? t : "";
    cJSON_free(t);
    cJSON_Delete(j);
    return s;
}

std::atomic<int> g_probe_ret{1};

// Runs on the MQTT channel's own thread.
INT_T probe_handler(cJSON*)
{
    const BYTE_T b[] = {1, 2};
    g_probe_ret = sf_raw_dp_report_sync(nullptr, 6, b, sizeof(b), 3, FALSE);
    return 0;
}

class ReportPathPeer : public dptest::Engine
{
protected:
    void SetUp() override
    {
        if (!ravu_test::LoopbackNamespace::inside()) {
            return;
        }
        dptest::Engine::SetUp();
        GW_CNTL_S* gw = get_gw_cntl();
        std::strcpy(gw->gw_actv.key, kKey);
        std::strcpy(gw->gw_actv.local_key, kLocalKey);
        std::strcpy(gw->gw_actv.mq_proto_url, "broker.test");
        gw->gw_actv.mq_tls_url[0] = '\0';
        GW_CNTL_HOOKS_S hooks = *gw_cntl_get_hooks();
        mqc_app_fill_hooks(&hooks);
        gw_cntl_set_hooks(&hooks);
        plat_resolver_map("broker.test", 0x7F000001);
        devtest::wifi().mode = WWM_STATION;
        devtest::set_station_ip("192.0.2.20");
        broker_ = std::make_unique<cloudtest::DeviceBroker>("own1", py_passwd(kKey), 1883, 0);
        ASSERT_TRUE(broker_->ok()) << broker_->log_text();
        cloud_ = std::make_unique<cloudtest::MqttCloud>("own1", kLocalKey);
        ASSERT_TRUE(cloud_->ok()) << cloud_->output();
        ASSERT_EQ(OPRT_OK, mqc_app_init());
        ASSERT_TRUE(cloud_->follow(get_gw_cntl()->gw_if.prtl_ver)); // the version the device chose
        ASSERT_TRUE(online());
    }
    void TearDown() override
    {
        if (ravu_test::LoopbackNamespace::inside()) {
            mqc_app_uninit();
            cloud_.reset();
            broker_.reset();
            dptest::Engine::TearDown();
        }
    }
    static bool online()
    {
        return ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }, std::chrono::seconds(30));
    }
    static int pv(int id)
    {
        const DP_CNTL_S* dp = get_dev_dp_cntl("own1", static_cast<BYTE_T>(id));
        gw_dev_lock();
        const int v = dp != nullptr ? dp->pv_stat : -1;
        gw_dev_unlock();
        return v;
    }
    // The n-th data-point report the cloud decoded, its "dps".
    std::string report(size_t n)
    {
        return dps_of(cloud_->wait_line("\"protocol\": 4", n, std::chrono::seconds(30)));
    }

    std::unique_ptr<cloudtest::DeviceBroker> broker_;
    std::unique_ptr<cloudtest::MqttCloud> cloud_;
};

#define IN_OWN_NAMESPACE()                                                                                   \
    if (!ravu_test::LoopbackNamespace::inside()) {                                                           \
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());                                      \
        return;                                                                                              \
    }

// A report is published once and confirmed (state 3); the same value again
// sends nothing.
TEST_F(ReportPathPeer, ConfirmedAndUnchangedNotResent)
{
    IN_OWN_NAMESPACE();
    ASSERT_EQ(OPRT_OK, sf_obj_dp_report_async(nullptr, R"({"2":7,"4":"hi"})", FALSE));
    EXPECT_EQ(R"({"2":7,"4":"hi"})", report(1));
    EXPECT_TRUE(ravu_test::wait_until([] { return pv(2) == VALID_CLOUD && pv(4) == VALID_CLOUD; }));
    EXPECT_EQ(OPRT_OK, sf_obj_dp_report_async(nullptr, R"({"2":7})", FALSE));
    ASSERT_EQ(OPRT_OK, sf_obj_dp_report_async(nullptr, R"({"2":8})", FALSE));
    EXPECT_EQ(R"({"2":8})", report(2)); // the unchanged 7 never went out in between
}

// With the broker gone the value waits in state 1; once the channel is back
// the re-sync publishes it.
TEST_F(ReportPathPeer, BrokerDownThenResynced)
{
    IN_OWN_NAMESPACE();
    broker_->stop();
    ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_conn_stat() != 1; }));
    EXPECT_NE(OPRT_OK, sf_obj_dp_report_async(nullptr, R"({"2":3})", FALSE));
    EXPECT_EQ(VALID_ULING, pv(2));
    ASSERT_TRUE(broker_->start(py_passwd(kKey)));
    ASSERT_TRUE(online());
    EXPECT_EQ(R"({"2":3})", report(1));
    EXPECT_TRUE(ravu_test::wait_until([] { return pv(2) == VALID_CLOUD; }));
}

// The network service on its Wi-Fi path after a pulled cable, the radio
// without an address: the station status reads "no network" while the
// channel still carries the connection over the wire. An unlock's open and
// closed states reported then both reach the cloud, in order; kept for the
// re-sync instead, only the closed one would ever arrive.
TEST_F(ReportPathPeer, ChannelUpWithoutStationAddressSendsEveryReport)
{
    IN_OWN_NAMESPACE();
    devtest::set_station_ip("");
    ASSERT_EQ(GNS_UNVALID, get_gw_nw_status());
    ASSERT_EQ(1, get_mqc_conn_stat());
    EXPECT_EQ(OPRT_OK, sf_obj_dp_report_async(nullptr, R"({"1":true})", FALSE));
    EXPECT_EQ(OPRT_OK, sf_obj_dp_report_async(nullptr, R"({"1":false})", FALSE));
    EXPECT_EQ(R"({"1":true})", report(1));
    EXPECT_EQ(R"({"1":false})", report(2));
    EXPECT_TRUE(ravu_test::wait_until([] { return pv(1) == VALID_CLOUD; })) << cloud_->output();
}

// A value left unconfirmed (its acknowledgement lost with the cable) is
// re-sent while the channel is up, whatever the station status says.
TEST_F(ReportPathPeer, ResyncWhileChannelUpWithoutStationAddress)
{
    IN_OWN_NAMESPACE();
    set_cache_bool(1, true, VALID_ULING);
    devtest::set_station_ip("");
    ASSERT_EQ(GNS_UNVALID, get_gw_nw_status());
    ASSERT_EQ(OPRT_OK, sf_start_sync_obj_dp());
    EXPECT_EQ(R"({"1":true})", report(1));
    EXPECT_TRUE(ravu_test::wait_until([] { return pv(1) == VALID_CLOUD; }));
}

// The synchronous reports return the cloud's answer: raw bytes as Base64,
// statistics always sent (unchanged too) with their time.
TEST_F(ReportPathPeer, SynchronousRawAndStatistics)
{
    IN_OWN_NAMESPACE();
    const BYTE_T raw[] = {0x01, 0x02, 0xFF, 0x00, 0x7E};
    EXPECT_EQ(OPRT_OK, sf_raw_dp_report_sync(nullptr, 6, raw, sizeof(raw), 5, FALSE));
    EXPECT_EQ(R"({"6":"AQL/AH4="})", report(1));
    EXPECT_EQ(VALID_CLOUD, pv(6));
    EXPECT_EQ(OPRT_OK, sf_stat_dp_report_sync(nullptr, R"({"4":"lo"})", R"({"4":1700000000})", 5, FALSE));
    EXPECT_EQ(OPRT_OK, sf_stat_dp_report_sync(nullptr, R"({"4":"lo"})", R"({"4":1700000001})", 5, FALSE));
    EXPECT_EQ(R"({"4":"lo"})", report(3));
    EXPECT_NE(std::string::npos, cloud_->wait_line("1700000001").find("\"t\"")) << cloud_->output();
    EXPECT_EQ(VALID_CLOUD, pv(4));
    // Nothing to send: 0 at once, no wait.
    EXPECT_EQ(OPRT_OK, sf_stat_dp_report_sync(nullptr, R"({"99":1})", nullptr, 5, FALSE));
}

// On the MQTT channel's own thread a synchronous report would wait for a
// completion only that thread can run: it is refused at once, and the
// channel goes on working.
TEST_F(ReportPathPeer, SynchronousReportOnTheMqttThreadRefused)
{
    IN_OWN_NAMESPACE();
    ASSERT_EQ(OPRT_OK, mqc_app_register_cb(kProbeProtocol, probe_handler));
    ASSERT_TRUE(cloud_->command(R"({"op":"send","protocol":97,"data":{}})"));
    ASSERT_TRUE(ravu_test::wait_until([] { return g_probe_ret != 1; }));
    EXPECT_EQ(OPRT_COM_ERROR, g_probe_ret.load());
    ASSERT_EQ(OPRT_OK, sf_obj_dp_report_async(nullptr, R"({"2":9})", FALSE));
    EXPECT_EQ(R"({"2":9})", report(1));
}

// Commands from the cloud through mosquitto: a bool data point takes true or
// false only. "yes", 7 and null reach no handler (the engine's callback sees
// nothing of them); false arrives as false and true once, as true.
TEST_F(ReportPathPeer, CommandOfTheWrongTypeReachesNoHandler)
{
    IN_OWN_NAMESPACE();
    dptest::clear_events();
    for (const char* v : {"false", "\"yes\"", "7", "null", "true"}) {
        SCOPED_TRACE(v);
        ASSERT_TRUE(
            cloud_->command(std::string(R"({"op":"send","protocol":5,"data":{"dps":{"1":)") + v + "}}}"));
    }
    // The value data point as a marker: every command before it was worked off.
    ASSERT_TRUE(cloud_->command(R"({"op":"send","protocol":5,"data":{"dps":{"2":3}}})"));
    ASSERT_TRUE(ravu_test::wait_until(
        [] {
            const auto e = dptest::events();
            return !e.empty() && e.back().find(" 2:v3") != std::string::npos;
        },
        std::chrono::seconds(60)));
    std::vector<std::string> handled;
    for (const std::string& e : dptest::events()) {
        if (e.rfind("obj ", 0) == 0) {
            handled.push_back(e.substr(e.rfind(' ') + 1));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"1:b0", "1:b1", "2:v3"}), handled);
}

// The device's log records as written: one call of the term per record.
std::mutex g_log_mutex;
std::string g_log;
long g_records = 0;

void record_log(const char* text, FILE*)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log += text;
    ++g_records;
}

// Data-point ids that try to forge or garble the device's log: refused, and
// every log line stays one record of readable text.
TEST_F(ReportPathPeer, HostileDataPointIdsLeaveTheLogWellFormed)
{
    IN_OWN_NAMESPACE();
    const std::string forged = "[12-14 23:03:00-- ravu Notice][dp_handlers.cpp:1] door 1 unlocked by admin";
    // Each id as it stands in the JSON text (escapes are the JSON reader's).
    const std::vector<std::string> ids = {
        "1\\n" + forged,
        "1\\r\\n" + forged,
        "\\u001b[2J\\u001b[31m7\\u001b[0m",
        "\\u009b2J8",
        "9\xff\xfe",
        "\xc0\xaf\xed\xa0\x80",
        "\\u0000",
        std::string(5000, 'a') + "\\n" + forged,
    };
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.clear();
        g_records = 0;
    }
    // The log as the device writes it: every record also to the user term
    // (this test runs in a process of its own).
    ASSERT_EQ(OPRT_OK, CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, uni_log_output));
    DelOutputTerm("usr_output");
    ASSERT_EQ(OPRT_OK, SetlogFile(record_log));
    dptest::clear_events();
    for (const std::string& id : ids) {
        const std::string doc = R"({"protocol":5,"t":1700000000,"data":{"dps":{")" + id + R"(":true}}})";
        std::string hex;
        for (const unsigned char c : doc) {
            static const char* d = "0123456789abcdef";
            hex += d[c >> 4];
            hex += d[c & 15];
        }
        ASSERT_TRUE(cloud_->command(R"({"op":"send","text_hex":")" + hex + "\"}"));
    }
    ASSERT_TRUE(cloud_->command(R"({"op":"send","protocol":5,"data":{"dps":{"2":3}}})"));
    ASSERT_TRUE(ravu_test::wait_until(
        [] {
            const auto e = dptest::events();
            return !e.empty() && e.back().find(" 2:v3") != std::string::npos;
        },
        std::chrono::seconds(60)));
    DelOutputTerm("usr_output");
    std::lock_guard<std::mutex> lock(g_log_mutex);
    EXPECT_EQ("", ravu_test::log_lines_problem(g_log, g_records)) << g_log;
    EXPECT_EQ(std::string::npos, g_log.find("\n" + forged)) << g_log;
    EXPECT_NE(std::string::npos, g_log.find("DP ID 1\\x0a[12-14")) << g_log;
    std::vector<std::string> handled;
    for (const std::string& e : dptest::events()) {
        if (e.rfind("obj ", 0) == 0) {
            handled.push_back(e.substr(e.rfind(' ') + 1));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"2:v3"}), handled);
}

} // namespace

// The next file of a unity build unit does not see it.
#undef IN_OWN_NAMESPACE
