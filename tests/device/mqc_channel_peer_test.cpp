// The MQTT channels end to end: each test re-runs itself as a whole process
// in a network namespace of its own, where mosquitto (with the device's
// Python-derived password and the ACL of its topics) listens on 1883 and
// 8883, and the Python cloud sends commands and decodes every byte published.
#include "mqc_env.h"

#include "base/crypto/crc32.h"
#include "base/mem/mem_pool.h"
#include "base/time/uni_time.h"
#include "base/util/json_ptr.h"
#include "cloud/cloud_peers.h"
#include "cloud/mqtt/mqtt_client_internal.h"
#include "common/hex.h"
#include "common/loopback_namespace.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "device/dp/smart_frame.h"
#include "device/iot/ravu_iot_mqtt.h"
#include "device/ipc/ipc_mqt_process.h"
#include "device/ipc/moto_mqtt.h"
#include "device/mqc/mqc_app_internal.h"
#include "device/mqc/mqc_media_app.h"
#include "device_core/gw_cntl.h"
#include "device_core/payload_codec.h"
#include "device_core/upgrade_state.h"
#include "platform/settings.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mqc_channel_peer_test
{

namespace
{

using cloudtest::DeviceBroker;
using cloudtest::MqttCloud;
using mqctest::Device;
using mqctest::kDevId;
using mqctest::kKey;
using mqctest::kLocalKey;

// Outside the namespace: re-runs the current test inside one and returns.
#define MQC_IN_OWN_NAMESPACE()                                                                               \
    if (!ravu_test::LoopbackNamespace::inside()) {                                                           \
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();                          \
        std::string out;                                                                                     \
        const int rc = ravu_test::LoopbackNamespace::run_self(                                               \
            std::string(info->test_suite_name()) + "." + info->name(), "", &out);                            \
        EXPECT_EQ(0, rc) << out;                                                                             \
        return;                                                                                              \
    }

using Json = CjsonPtr;

Json parse(const std::string& line)
{
    return Json(cJSON_Parse(line.c_str()));
}

std::string text(const cJSON* o, const char* name)
{
    const cJSON* v = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(v) ? v->valuestring : "";
}

int num(const cJSON* o, const char* name)
{
    const cJSON* v = cJSON_GetObjectItem(o, name);
    return cJSON_IsNumber(v) ? v->valueint : -1;
}

// The decoded document of a cloud line.
const cJSON* doc_of(const Json& line)
{
    return cJSON_GetObjectItem(line.get(), "doc");
}

std::string printed(const cJSON* o)
{
    char* t = cJSON_PrintUnformatted(o);
    std::string s = t != nullptr ? t : "";
    cJSON_free(t);
    return s;
}

// Makes the client retry a refused login at once.
void fast_retries(MQ_HANDLE h)
{
    static_cast<MQ_CNTL_S*>(h)->backoff_cap_ms = 200;
}

// Runs f on a thread of its own; false when it has not returned in time
// (the thread is left blocked: a wait that never ends fails the test, not the run).
template <typename F>
bool returns_within(F f, OPERATE_RET* out, std::chrono::seconds limit = std::chrono::seconds(10))
{
    auto done = std::make_shared<std::atomic<int>>(1);
    auto result = std::make_shared<std::atomic<int>>(0);
    std::thread([f, done, result] {
        *result = f();
        *done = 0;
    }).detach();
    const bool ok = ravu_test::wait_until([&] { return *done == 0; }, limit);
    *out = *result;
    return ok;
}

bool online()
{
    return ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; });
}

// ------------------------------------------------------------ broker table
TEST(MqcBrokerPeer, BrokerTableWithThePythonPassword)
{
    MQC_IN_OWN_NAMESPACE();
    DeviceBroker broker(kDevId, mqctest::py_passwd(kKey));
    ASSERT_TRUE(broker.ok()) << broker.log_text();
    struct Row {
        std::string name, tls, proto;
        OPERATE_RET init;
        std::string port; // "" no connection
    };
    const std::vector<Row> rows = {
        {"both", "broker.test", "broker.test", OPRT_OK, "8883"},
        {"plain_only", "", "broker.test", OPRT_OK, "1883"},
        {"tls_only", "broker.test", "", OPRT_OK, "8883"},
        {"neither", "", "", OPRT_COM_ERROR, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const size_t before = broker.log_count("as devid1");
        const size_t on_port = broker.log_count("on port " + (r.port.empty() ? "1883" : r.port));
        {
            Device dev;
            ASSERT_TRUE(dev.ok());
            // The stored record needs a broker; the table's cases are set in memory.
            GW_ACTV_IF_S& ai = get_gw_cntl()->gw_actv;
            std::snprintf(ai.mq_tls_url, sizeof ai.mq_tls_url, "%s", r.tls.c_str());
            std::snprintf(ai.mq_proto_url, sizeof ai.mq_proto_url, "%s", r.proto.c_str());
            ASSERT_EQ(r.init, mqc_app_init());
            if (!r.port.empty()) {
                EXPECT_TRUE(online());
                EXPECT_EQ(OPRT_OK, mqc_app_init()); // the second init changes nothing
                EXPECT_GT(broker.log_count("on port " + r.port), on_port);
                EXPECT_EQ(before + 1, broker.log_count("as devid1"));
            }
        }
        if (r.port.empty()) {
            EXPECT_EQ(before, broker.log_count("as devid1"));
        }
    }
    // Not activated: refused, no connection.
    const size_t before = broker.log_count("as devid1");
    {
        Device dev(mqctest::Brokers{"broker.test", "broker.test", "", 1});
        EXPECT_EQ(OPRT_COM_ERROR, mqc_app_init());
    }
    EXPECT_EQ(before, broker.log_count("as devid1"));
}

TEST(MqcBrokerPeer, PermitHoldsTheLoginBack)
{
    MQC_IN_OWN_NAMESPACE();
    DeviceBroker broker(kDevId, mqctest::py_passwd(kKey));
    ASSERT_TRUE(broker.ok());
    Device dev;
    ASSERT_TRUE(dev.ok());
    mqctest::permit_result() = -1;
    mqctest::permit_calls() = 0;
    ASSERT_EQ(OPRT_OK, mqc_app_init());
    ASSERT_TRUE(ravu_test::wait_until([] { return mqctest::permit_calls() >= 2; }));
    EXPECT_EQ(0u, broker.log_count("as devid1"));
    mqctest::permit_result() = 0;
    devtest::set_station_ip(""); // no network: still held back
    const int calls = mqctest::permit_calls();
    ASSERT_TRUE(ravu_test::wait_until([&] { return mqctest::permit_calls() >= calls + 2; }));
    EXPECT_EQ(0u, broker.log_count("as devid1"));
    devtest::set_station_ip("192.0.2.10");
    EXPECT_TRUE(online());
    EXPECT_EQ(1u, broker.log_count("as devid1"));
}

// ------------------------------------------------------- the cloud's world
class MqcCloudWorld
{
public:
    // before_init runs once the device is up, before the channel starts.
    explicit MqcCloudWorld(const std::function<void()>& before_init = nullptr)
        : broker_(kDevId, mqctest::py_passwd(kKey)), cloud_(kDevId, kLocalKey)
    {
        if (before_init && dev_.ok()) {
            before_init();
        }
        ok_ = broker_.ok() && cloud_.ok() && dev_.ok() && mqc_app_init() == OPRT_OK &&
              cloud_.follow(get_gw_cntl()->gw_if.prtl_ver) && online();
    }
    bool ok() const { return ok_; }
    DeviceBroker& broker() { return broker_; }
    MqttCloud& cloud() { return cloud_; }
    // The cloud line of the acknowledgement carrying ack_id ("" none in time).
    std::string ack(const std::string& ack_id, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::string found;
        ravu_test::wait_until(
            [&] {
                for (const std::string& l : cloud_.lines("\"protocol\": 26")) {
                    Json j = parse(l);
                    if (text(cJSON_GetObjectItem(doc_of(j), "data"), "ackId") == ack_id) {
                        found = l;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    // The n-th cloud line of a protocol.
    Json published(int protocol, size_t n = 1)
    {
        return parse(cloud_.wait_line("\"protocol\": " + std::to_string(protocol) + ",", n));
    }

    // A distinct command acknowledged: those sent before it were handled or refused.
    void barrier()
    {
        const std::string id = "mark" + std::to_string(++marks_);
        ASSERT_TRUE(cloud_.command(
            R"({"op":"send","protocol":5,"data":{"dps":{"1":true}},"extra":{"ackId":")" + id + "\"}}"));
        ASSERT_FALSE(ack(id).empty()) << cloud_.output();
    }

private:
    Device dev_;
    DeviceBroker broker_;
    MqttCloud cloud_;
    bool ok_ = false;
    int marks_ = 0;
};

std::string send(int protocol, const std::string& data, const std::string& extra = "")
{
    return R"({"op":"send","protocol":)" + std::to_string(protocol) + R"(,"data":)" + data +
           (extra.empty() ? "" : R"(,"extra":)" + extra) + "}";
}

std::atomic<int> g_rtc_len{0};
std::atomic<int> g_wg{0};

// The main channel's refusals by reason, and all of them.
MQC_REFUSALS_S main_refusals()
{
    MQC_REFUSALS_S r{};
    mqc_app_get_refusals(&r);
    return r;
}

UINT_T refused_in_all(const MQC_REFUSALS_S& r)
{
    return r.undecoded + r.device_only + r.own_seq + r.guard + r.upgrade_hold;
}

TEST(MqcCommandsPeer, ReceiveTable)
{
    MQC_IN_OWN_NAMESPACE();
    MqcCloudWorld w;
    ASSERT_TRUE(w.ok()) << w.cloud().output() << w.broker().log_text();
    MqttCloud& cloud = w.cloud();

    // A command with "ackId" and "dps": acknowledged, and the engine has the data.
    ASSERT_TRUE(cloud.command(send(5, R"({"dps":{"1":true}})", R"({"ackId":"a1"})")));
    Json ack = parse(w.ack("a1"));
    ASSERT_TRUE(ack) << cloud.output();
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(ack.get(), "crc_ok")));
    EXPECT_EQ("smart/device/out/devid1", text(ack.get(), "topic"));
    EXPECT_EQ(0, num(ack.get(), "qos"));
    ASSERT_TRUE(unlinked::wait("sf_send_gw_dev_cmd"));
    EXPECT_EQ(R"(1 {"dps":{"1":true}})", unlinked::calls("sf_send_gw_dev_cmd")[0].arg);

    // Without "dps" the acknowledgement still comes; a quote and a backslash survive.
    ASSERT_TRUE(cloud.command(send(5, R"({"x":1})", R"({"ackId":"a2"})")));
    EXPECT_FALSE(w.ack("a2").empty());
    ASSERT_TRUE(cloud.command(send(5, R"({"dps":{}})", R"({"ackId":"q\"b\\c"})")));
    EXPECT_FALSE(w.ack("q\"b\\c").empty()) << cloud.output();

    // A bad CRC: no acknowledgement (checked behind a good command).
    std::string good_hex;
    {
        int rc = -1;
        good_hex = ravu_test::run_command(
            std::string(RAVU_PYTHON) + " " + cloudtest::tool("payload_codec.py") + " pack --key " +
                kLocalKey + " --version 2.2 --channel mqtt --protocol 5 '{\"dps\":{}}'",
            &rc);
        ASSERT_EQ(0, rc);
        while (!good_hex.empty() && good_hex.back() == '\n') {
            good_hex.pop_back();
        }
    }
    // The plain text carries no ackId here; spoil the CRC and follow with a marker.
    std::string bad_hex = good_hex;
    bad_hex[6] = bad_hex[6] == '0' ? '1' : '0';
    const size_t cmds = unlinked::calls("sf_send_gw_dev_cmd").size();
    const UINT_T undecoded = main_refusals().undecoded;
    ASSERT_TRUE(cloud.command(R"({"op":"send_raw","hex":")" + bad_hex + "\"}"));
    ASSERT_TRUE(cloud.command(R"({"op":"send_raw","hex":"3232"})")); // short frame
    ASSERT_TRUE(cloud.command(send(13, "{}", R"({"ackId":"after-bad"})")));
    EXPECT_FALSE(w.ack("after-bad").empty());
    // The acknowledgement goes out before the handler runs: its call is
    // awaited, or it could land after the reset below.
    EXPECT_TRUE(unlinked::wait("start_update_timer_task"));
    EXPECT_EQ(cmds, unlinked::calls("sf_send_gw_dev_cmd").size());
    EXPECT_EQ(undecoded + 2, main_refusals().undecoded) << "the bad CRC and the short frame";

    // Unknown protocol, no "t", "protocol" as a string: acknowledged or not, nothing called.
    unlinked::reset();
    ASSERT_TRUE(cloud.command(R"({"op":"send","text":"{\"protocol\":\"11\",\"t\":1,\"data\":{}}"})"));
    ASSERT_TRUE(cloud.command(R"({"op":"send","text":"{\"protocol\":11,\"data\":{}}"})"));
    ASSERT_TRUE(cloud.command(send(999, "{}", R"({"ackId":"unknown"})")));
    EXPECT_FALSE(w.ack("unknown").empty());
    EXPECT_TRUE(unlinked::calls().empty());

    // During an upgrade every message is dropped: a reset neither acknowledged nor run.
    const UINT_T held = main_refusals().upgrade_hold;
    upgrade_state_image_arriving();
    ASSERT_TRUE(cloud.command(send(11, "{}", R"({"ackId":"dropped","type":"reset_factory"})")));
    ASSERT_TRUE(ravu_test::wait_until([held] { return main_refusals().upgrade_hold == held + 1; }));
    upgrade_state_download_ended();
    ASSERT_TRUE(cloud.command(send(13, "{}", R"({"ackId":"after-upgrade"})")));
    EXPECT_FALSE(w.ack("after-upgrade").empty());
    EXPECT_TRUE(w.ack("dropped", std::chrono::milliseconds(100)).empty());
    EXPECT_TRUE(unlinked::calls("gw_unregister").empty());
    EXPECT_EQ(0u, w.broker().log_count("Received DISCONNECT from devid1"));

    // Signal query: protocol 23 with the radio's strength.
    ASSERT_TRUE(cloud.command(send(22, R"({"reqType":"sigQry"})")));
    Json sig = w.published(23);
    ASSERT_TRUE(sig) << cloud.output();
    EXPECT_EQ(R"({"reqType":"sigQry","data":{"signal":80}})",
              printed(cJSON_GetObjectItem(doc_of(sig), "data")));

    // A 4 KB signalling text crosses the client's receive buffer whole.
    ravu_ipc_mqt_rtc_callback([](const CHAR_T*, const CHAR_T* t, UINT_T n) -> INT_T {
        g_rtc_len = static_cast<int>(n == std::strlen(t) ? n : 0);
        return 0;
    });
    const std::string big(4096, 's');
    ASSERT_TRUE(cloud.command(send(302, R"({"sdp":")" + big + "\"}")));
    EXPECT_TRUE(ravu_test::wait_until([&] { return g_rtc_len == static_cast<int>(big.size() + 10); }));
    ravu_ipc_mqt_reset_cbs();

    // The module channel: the booked topic is refused as taken, and its
    // messages still arrive because the channel subscribes it at every login.
    MotoMqttReset();
    MOTO_MQTT_T* moto = GetMotoMqttInstance();
    ASSERT_EQ(OPRT_OK, moto->RegistMotoMsgCb("wg", [](cJSON*) { ++g_wg; }));
    EXPECT_EQ(OPRT_COM_ERROR, moto->BookTopicForce());
    EXPECT_FALSE(moto->booked);
    ASSERT_TRUE(
        cloud.command(R"({"op":"send","protocol":312,"data":{"msg":{"mode":"wg"}},"topic":"/av/d/devid1"})"));
    EXPECT_TRUE(ravu_test::wait_until([] { return g_wg == 1; }));
    EXPECT_EQ(OPRT_OK, moto->PublishMqttMsg("wg", 312, R"({"msg":{"mode":"wg","n":1}})"));
    Json mod = parse(cloud.wait_line("/av/moto/wg/d/devid1"));
    ASSERT_TRUE(mod) << cloud.output();
    EXPECT_EQ(312, num(doc_of(mod), "protocol"));
    EXPECT_EQ(1, num(mod.get(), "qos"));
    MotoMqttReset();
    ravu_ipc_mqt_reset_cbs();

    // Remote factory reset: DISCONNECT at the broker, then the enrolment's unregister.
    ASSERT_TRUE(cloud.command(send(11, "{}", R"({"type":"RESET_FACTORY"})")));
    EXPECT_TRUE(unlinked::wait("gw_unregister"));
    EXPECT_TRUE(w.broker().wait_log("Received DISCONNECT from devid1"));
}

// Commands over a link without TLS can be captured and sent again: a repeat
// or a command stamped far from the synced clock is refused, unacknowledged,
// and never reaches the data-point engine. Over TLS every one is taken.
// A person typing into the cloud's command FIFO gets an error line for a bad
// line, and the cloud's client stays alive for the next one.
TEST(MqcCommandsPeer, BadCommandLinesAreAnsweredAndSkipped)
{
    MQC_IN_OWN_NAMESPACE();
    MqcCloudWorld w;
    ASSERT_TRUE(w.ok()) << w.cloud().output() << w.broker().log_text();
    MqttCloud& cloud = w.cloud();
    const std::vector<std::string> bad = {
        R"({"op":"send","protocol":5,"data":)", // cut short
        "unlock door 1",                        // not JSON
        R"(["op","send"])",                     // not an object
        R"({"op":"send","data":{}})",           // no protocol
        R"({"op":"send_raw","hex":"zz"})",      // not hex
        R"({"op":"send","text":5})",            // text not a string
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(bad[i]);
        ASSERT_TRUE(cloud.write_line(bad[i]));
        const std::string err = cloud.wait_line("\"op\": \"error\"", i + 1, std::chrono::seconds(60));
        ASSERT_FALSE(err.empty()) << cloud.output();
        Json j = parse(err);
        EXPECT_EQ(bad[i], text(j.get(), "line"));
        EXPECT_NE(std::string::npos, text(j.get(), "error").find("bad command line")) << err;
    }
    ASSERT_TRUE(cloud.command(send(5, R"({"dps":{"1":true}})", R"({"ackId":"after-errors"})")));
    EXPECT_FALSE(w.ack("after-errors").empty()) << cloud.output();
    EXPECT_EQ(1u, cloud.lines("\"op\": \"sent\"").size()) << cloud.output();
}

size_t log_count(const std::string& needle)
{
    const std::string log = mqctest::log_text();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// The setting that keeps the unsigned codec form on a plain channel, for as
// long as it lives.
struct UnsignedSetting {
    UnsignedSetting() { plat_setting_set("mqtt.codec_version", "2.2"); }
    ~UnsignedSetting() { plat_setting_set("mqtt.codec_version", ""); }
    UnsignedSetting(const UnsignedSetting&) = delete;
    UnsignedSetting& operator=(const UnsignedSetting&) = delete;
};

// The unlocks of door 1 the engine was handed.
size_t unlocks()
{
    size_t n = 0;
    for (const unlinked::Call& c : unlinked::calls("sf_send_gw_dev_cmd")) {
        n += c.arg.find(R"("241":true)") != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST(CmdGuardPeer, PlainLinkTakesACommandOnceAndOnlyWhenFresh)
{
    MQC_IN_OWN_NAMESPACE();
    struct Row {
        const char* name;
        bool tls;
        size_t unlocks; // engine calls of the five unlocks below
    };
    const auto refusals = [] {
        const std::string log = mqctest::log_text();
        size_t n = 0;
        for (size_t at = log.find("command refused: "); at != std::string::npos;
             at = log.find("command refused: ", at + 1)) {
            ++n;
        }
        return n;
    };
    // The plain link first: the process's clock is not synced yet.
    for (const Row& r : {Row{"plain", false, 1}, Row{"tls", true, 4}}) {
        SCOPED_TRACE(r.name);
        unlinked::reset();
        MqcCloudWorld w([&r] {
            if (!r.tls) {
                get_gw_cntl()->gw_actv.mq_tls_url[0] = '\0';
            }
        });
        ASSERT_TRUE(w.ok()) << w.cloud().output() << w.broker().log_text();
        MqttCloud& cloud = w.cloud();
        const std::string port = r.tls ? "8883" : "1883";
        EXPECT_GE(w.broker().log_count("on port " + port), 1u) << w.broker().log_text();
        int marks = 0;
        // A distinct command behind the ones before: once it is acknowledged
        // those were handled or refused.
        const auto barrier = [&] {
            const std::string id = "mark" + std::to_string(++marks);
            ASSERT_TRUE(cloud.command(send(5, R"({"dps":{"1":true}})", R"({"ackId":")" + id + "\"}")));
            ASSERT_FALSE(w.ack(id).empty()) << cloud.output();
        };
        const auto unlock = [&](long long t) {
            ASSERT_TRUE(cloud.command(R"({"op":"send","protocol":5,"data":{"dps":{"241":true}},"t":)" +
                                      std::to_string(t) + "}"));
        };
        const long long now = static_cast<long long>(time(nullptr));
        const size_t refused_before = refusals();

        // Before the clock is synced no window can be judged: taken once.
        if (!r.tls) {
            unlock(now - 3600);
            ASSERT_NO_FATAL_FAILURE(barrier());
            EXPECT_EQ(1u, unlocks());
            unlinked::reset();
        }
        ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(now), 1)); // the cloud's time

        // The same bytes twice (a capture sent again), then one an hour old,
        // one from the far future and one with a time no clock holds.
        unlock(now);
        ASSERT_NO_FATAL_FAILURE(barrier());
        unlock(now);
        unlock(now - 3600);
        unlock(now + 3600);
        unlock(-5);
        ASSERT_NO_FATAL_FAILURE(barrier());
        EXPECT_EQ(r.unlocks, unlocks());
        // A time no clock holds is no stamp, on either link.
        EXPECT_EQ(refused_before + (r.tls ? 1 : 4), refusals()) << mqctest::log_text();

        // Within the window a command stamped a little off is still taken,
        // and so is another command of the same second.
        unlock(now - 100);
        ASSERT_TRUE(cloud.command(R"({"op":"send","protocol":5,"data":{"dps":{"241":true}},)"
                                  R"("extra":{"ackId":"other"},"t":)" +
                                  std::to_string(now) + "}"));
        ASSERT_NO_FATAL_FAILURE(barrier());
        EXPECT_EQ(r.unlocks + 2, unlocks());
    }
}

// The default on a plain channel: the signed form "2.1", announced as the
// device's version; on TLS "2.2"; the setting keeps "2.2" with one warning,
// and a value of it that is no known version, or one that TLS does not take,
// is said with the version used, on either link.
TEST(CmdGuardPeer, CodecVersionFollowsTheLinkAndTheSetting)
{
    MQC_IN_OWN_NAMESPACE();
    struct Row {
        const char* name;
        bool tls;
        const char* setting;
        const char* version;
        size_t warnings;
        const char* said; // the line that names the setting's value, "" none
    } rows[] = {
        {"plain", false, "", "2.1", 0, ""},
        {"plain, the setting 2.2", false, "2.2", "2.2", 1, ""},
        {"plain, the setting 2.1", false, "2.1", "2.1", 0, ""},
        {"plain, a setting of no known version", false, "3.3", "2.1", 0,
         "mqtt.codec_version 3.3 unknown: 2.1 is used"},
        {"tls", true, "", "2.2", 0, ""},
        {"tls, the setting 2.2", true, "2.2", "2.2", 0, ""},
        {"tls, a setting of no known version", true, "3.3", "2.2", 0,
         "mqtt.codec_version 3.3 unknown: 2.2 is used"},
        {"tls, a control character in the setting", true, "2.\n1", "2.2", 0,
         "mqtt.codec_version 2.\\x0a1 unknown: 2.2 is used"},
        {"tls, the setting 2.1", true, "2.1", "2.2", 0,
         "mqtt.codec_version 2.1 is not taken over TLS: 2.2 is used"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        plat_setting_set("mqtt.codec_version", r.setting);
        const UINT_T warned = mqc_app_get_unsigned_links();
        const size_t named = log_count("mqtt.codec_version ");
        {
            MqcCloudWorld w([&r] {
                std::strcpy(get_gw_cntl()->gw_if.prtl_ver, "2.2");
                if (!r.tls) {
                    get_gw_cntl()->gw_actv.mq_tls_url[0] = '\0';
                }
            });
            ASSERT_TRUE(w.ok()) << w.cloud().output() << w.broker().log_text();
            EXPECT_STREQ(r.version, get_gw_cntl()->gw_if.prtl_ver);
            EXPECT_EQ(warned + r.warnings, mqc_app_get_unsigned_links());
            const size_t said = *r.said != '\0' ? 1 : 0;
            EXPECT_EQ(named + said, log_count("mqtt.codec_version ")) << mqctest::log_text();
            if (said != 0) {
                EXPECT_EQ(1u, log_count(r.said)) << mqctest::log_text();
            }
            // The cloud speaking that version is understood.
            ASSERT_TRUE(w.cloud().command(send(5, R"({"dps":{"1":true}})", R"({"ackId":"v"})")));
            EXPECT_FALSE(w.ack("v").empty()) << w.cloud().output();
            mqc_app_uninit();
        }
        plat_setting_set("mqtt.codec_version", "");
    }
}

// A frame whose signature fails is refused with one line naming it, and
// nothing of it acts; the same frame signed right opens.
TEST(CmdGuardPeer, ABadSignatureActsNothing)
{
    MQC_IN_OWN_NAMESPACE();
    unlinked::reset();
    MqcCloudWorld w([] { get_gw_cntl()->gw_actv.mq_tls_url[0] = '\0'; });
    ASSERT_TRUE(w.ok()) << w.cloud().output() << w.broker().log_text();
    ASSERT_STREQ("2.1", get_gw_cntl()->gw_if.prtl_ver);
    const long long now = static_cast<long long>(time(nullptr));
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(now), 1));
    // The frame as the cloud makes it (the device's codec packs the same form).
    BYTE_T* out = nullptr;
    UINT_T len = 0;
    ASSERT_EQ(OPRT_OK, pack_data_with_cmd(DP_CMD_MQ, R"({"dps":{"241":true}})", 5, 3, &out, &len));
    const std::string hex = ravu_test::to_hex(out, len);
    Free(out);
    std::string bad = hex;
    bad[6] = bad[6] == '6' ? '7' : '6'; // the signature's first digit
    const UINT_T undecoded = main_refusals().undecoded;
    ASSERT_TRUE(w.cloud().command(R"({"op":"send_raw","hex":")" + bad + "\"}"));
    ASSERT_TRUE(w.cloud().command(send(5, R"({"dps":{"1":true}})", R"({"ackId":"after"})")));
    ASSERT_FALSE(w.ack("after").empty()) << w.cloud().output();
    EXPECT_EQ(undecoded + 1, main_refusals().undecoded);
    EXPECT_EQ(0u, unlocks());
    ASSERT_TRUE(w.cloud().command(R"({"op":"send_raw","hex":")" + hex + "\"}"));
    ASSERT_TRUE(w.cloud().command(send(5, R"({"dps":{"1":true}})", R"({"ackId":"signed"})")));
    ASSERT_FALSE(w.ack("signed").empty()) << w.cloud().output();
    EXPECT_EQ(1u, unlocks());
}

// While the upgrade holds the link the owner's unlock is dropped; the same
// bytes sent once the link is free are a repeat, and open nothing.
TEST(CmdGuardPeer, ACommandDroppedWhileTheUpgradeHoldsTheLinkStaysMet)
{
    MQC_IN_OWN_NAMESPACE();
    unlinked::reset();
    MqcCloudWorld w([] { get_gw_cntl()->gw_actv.mq_tls_url[0] = '\0'; });
    ASSERT_TRUE(w.ok()) << w.cloud().output() << w.broker().log_text();
    MqttCloud& cloud = w.cloud();
    const long long now = static_cast<long long>(time(nullptr));
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(now), 1));
    const std::string unlock =
        R"({"op":"send","protocol":5,"data":{"dps":{"241":true}},"t":)" + std::to_string(now) + "}";
    const UINT_T held = main_refusals().upgrade_hold;
    upgrade_state_image_arriving();
    ASSERT_TRUE(cloud.command(unlock));
    EXPECT_TRUE(ravu_test::wait_until([&] { return main_refusals().upgrade_hold == held + 1; }));
    upgrade_state_download_ended();
    const UINT_T guarded = main_refusals().guard;
    ASSERT_TRUE(cloud.command(unlock));
    ASSERT_TRUE(cloud.command(send(5, R"({"dps":{"1":true}})", R"({"ackId":"free"})")));
    ASSERT_FALSE(w.ack("free").empty()) << cloud.output();
    EXPECT_EQ(0u, unlocks());
    EXPECT_EQ(guarded + 1, main_refusals().guard) << "the repeat";
    // The owner's next tap is taken.
    ASSERT_TRUE(cloud.command(R"({"op":"send","protocol":5,"data":{"dps":{"241":true}},"t":)" +
                              std::to_string(now + 2) + "}"));
    ASSERT_TRUE(cloud.command(send(5, R"({"dps":{"1":true}})", R"({"ackId":"next"})")));
    ASSERT_FALSE(w.ack("next").empty()) << cloud.output();
    EXPECT_EQ(1u, unlocks());
}

// Signalling meets the guard as commands do: an offer stale or from the
// future, or the same frame again, reaches no session and gets no reply (a
// "disconnect" would name a session id the sender chose, perhaps a live one
// of the phone's); the first of a fresh one reaches the engine.
TEST(CmdGuardPeer, RefusedSignallingReachesNoSessionAndGetsNoReply)
{
    MQC_IN_OWN_NAMESPACE();
    MqcCloudWorld w([] { get_gw_cntl()->gw_actv.mq_tls_url[0] = '\0'; });
    ASSERT_TRUE(w.ok()) << w.cloud().output() << w.broker().log_text();
    static std::atomic<int> rtc_calls{0};
    rtc_calls = 0;
    ravu_ipc_mqt_rtc_callback([](const CHAR_T*, const CHAR_T*, UINT_T) -> INT_T {
        ++rtc_calls;
        return 0;
    });
    const long long now = static_cast<long long>(time(nullptr));
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(now), 1));
    const auto barrier = [&w] { w.barrier(); };
    const auto offer = [](const std::string& session) {
        return R"({"header":{"from":"phone1","to":"devid1","sessionid":")" + session +
               R"(","type":"offer"},"msg":{"sdp":"v=0"}})";
    };
    // 121 s off is past the window's edge.
    for (long long off : {-3600LL, -121LL, 121LL, 3600LL}) {
        ASSERT_TRUE(w.cloud().command(R"({"op":"send","protocol":302,"t":)" + std::to_string(now + off) +
                                      R"(,"data":)" + offer("old" + std::to_string(off)) + "}"));
    }
    ASSERT_NO_FATAL_FAILURE(barrier());
    EXPECT_EQ(0, rtc_calls.load());
    // One frame, as a listener captures it, sent twice.
    BYTE_T* out = nullptr;
    UINT_T len = 0;
    ASSERT_EQ(OPRT_OK, pack_data_with_cmd(DP_CMD_MQ, offer("live").c_str(), 302, 3, &out, &len));
    const std::string frame = ravu_test::to_hex(out, len);
    Free(out);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(w.cloud().command(R"({"op":"send_raw","hex":")" + frame + "\"}"));
        ASSERT_NO_FATAL_FAILURE(barrier());
    }
    EXPECT_EQ(1, rtc_calls.load());
    for (const std::string& l : w.cloud().lines("\"protocol\": 302")) {
        EXPECT_EQ(std::string::npos, l.find("disconnect")) << l;
    }
}

// The device's own words are told by what they carry, with no memory of what
// it sent (a restart empties that memory): its publishes number "s" in a
// range no command uses, and the protocols it only publishes are refused.
// Protocol 308 (the doorbell answer) flows both ways: the device's own is
// refused, the cloud's taken.
TEST(CmdGuardPeer, TheDevicesOwnWordsAreRefusedWithNoMemoryOfThem)
{
    MQC_IN_OWN_NAMESPACE();
    MqcCloudWorld w([] { get_gw_cntl()->gw_actv.mq_tls_url[0] = '\0'; });
    ASSERT_TRUE(w.ok()) << w.cloud().output() << w.broker().log_text();
    ASSERT_STREQ("2.1", get_gw_cntl()->gw_if.prtl_ver);
    const long long now = static_cast<long long>(time(nullptr));
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(now), 1));
    const auto barrier = [&w] { w.barrier(); };
    ASSERT_EQ(OPRT_OK, mqc_door_bell_answer(R"({"etype":"answer","devId":"devid1"})"));
    Json answer = w.published(308);
    ASSERT_TRUE(answer) << w.cloud().output();
    ASSERT_EQ(OPRT_OK, mqc_prot_data_rept_seq(4, R"({"dps":{"241":true}})", 1, 0, nullptr, nullptr));
    Json report = w.published(4);
    ASSERT_TRUE(report) << w.cloud().output();
    const cJSON* s = cJSON_GetObjectItem(doc_of(answer), "s");
    ASSERT_TRUE(cJSON_IsNumber(s));
    EXPECT_GE(s->valuedouble, 1073741824.0);
    // What the device sent is forgotten, as after a restart.
    cmd_guard_init(&mqc_mgr()->replay, CMD_GUARD_RECORD_MQTT, TRUE);
    const MQC_REFUSALS_S before = main_refusals();
    for (const Json* j : {&answer, &report}) {
        ASSERT_TRUE(w.cloud().command(R"({"op":"send_raw","hex":")" + text(j->get(), "hex") + "\"}"));
    }
    ASSERT_NO_FATAL_FAILURE(barrier());
    const MQC_REFUSALS_S after = main_refusals();
    EXPECT_EQ(before.own_seq + 1, after.own_seq) << mqctest::log_text();
    EXPECT_EQ(before.device_only + 1, after.device_only) << mqctest::log_text();
    EXPECT_EQ(refused_in_all(before) + 2, refused_in_all(after)) << mqctest::log_text();
    // The cloud's 308 (its own "s") is taken.
    ASSERT_TRUE(w.cloud().command(send(308, R"({"etype":"answer"})")));
    ASSERT_NO_FATAL_FAILURE(barrier());
    EXPECT_EQ(refused_in_all(after), refused_in_all(main_refusals())) << mqctest::log_text();
}

// Publishes longer than the client takes (16 KiB + 1, 100 KB, 1 MB) are read
// past and dropped with one log line each: the connection stays, and the
// unlocks on either side of them are both taken.
TEST(MqcLinkPeer, OversizedPublishesAreDroppedAndTheLinkKept)
{
    MQC_IN_OWN_NAMESPACE();
    const auto drops = [] {
        MQ_REFUSALS_S r{};
        mqc_get_mqtt_refusals(&r);
        return static_cast<size_t>(r.long_frames);
    };
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        unlinked::reset();
        MqcCloudWorld w([tls] {
            if (!tls) {
                get_gw_cntl()->gw_actv.mq_tls_url[0] = '\0';
            }
        });
        ASSERT_TRUE(w.ok()) << w.cloud().output() << w.broker().log_text();
        MqttCloud& cloud = w.cloud();
        const size_t logins = w.broker().log_count("as devid1");
        const size_t drops_before = drops();
        const auto unlock = [&](const std::string& ack_id) {
            ASSERT_TRUE(cloud.command(send(5, R"({"dps":{"241":true}})", R"({"ackId":")" + ack_id + "\"}")));
            ASSERT_FALSE(w.ack(ack_id, std::chrono::seconds(60)).empty()) << cloud.output();
        };
        ASSERT_NO_FATAL_FAILURE(unlock(std::string("first-") + (tls ? "tls" : "plain")));
        for (const size_t size : {16385u, 100000u, 1000000u}) {
            ASSERT_TRUE(cloud.command(R"({"op":"send_raw","fill":)" + std::to_string(size) + "}"));
        }
        ASSERT_NO_FATAL_FAILURE(unlock(std::string("second-") + (tls ? "tls" : "plain")));
        // The acknowledgement goes out before the command runs.
        EXPECT_TRUE(ravu_test::wait_until([] { return unlocks() >= 2u; }));
        EXPECT_EQ(2u, unlocks());
        EXPECT_EQ(drops_before + 3, drops());
        EXPECT_EQ(logins, w.broker().log_count("as devid1")) << w.broker().log_text();
        EXPECT_EQ(1, get_mqc_conn_stat());
    }
}

std::atomic<int> g_report_cb{1};
std::atomic<int> g_report_done{0};

VOID_T report_done(OPERATE_RET op_ret, VOID_T*)
{
    g_report_cb = op_ret;
    ++g_report_done;
}

std::string py(const std::string& expr)
{
    int rc = -1;
    std::string out =
        ravu_test::run_command(std::string(RAVU_PYTHON) + " -c \"import zlib; print(" + expr + ")\"", &rc);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// A captured unlock on the plain link, its cipher blocks altered the way a
// sender without the key can (ECB under an unkeyed CRC: blocks appended,
// doubled or taken from another capture, a byte added, the CRC made right
// again): a text the replay guard has never seen, but none of it is taken.
TEST(CmdGuardPeer, CapturedUnlockWithAlteredBlocksOpensNothing)
{
    MQC_IN_OWN_NAMESPACE();
    unlinked::reset();
    const UnsignedSetting unsigned_form; // the attack needs the unsigned form
    MqcCloudWorld w([] { get_gw_cntl()->gw_actv.mq_tls_url[0] = '\0'; });
    ASSERT_TRUE(w.ok()) << w.cloud().output() << w.broker().log_text();
    MqttCloud& cloud = w.cloud();
    const long long now = static_cast<long long>(time(nullptr));
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(now), 1));
    const auto capture = [&](const std::string& dps) {
        int rc = -1;
        std::string hex = ravu_test::run_command(
            std::string(RAVU_PYTHON) + " " + cloudtest::tool("payload_codec.py") + " pack --key " +
                kLocalKey + " --version 2.2 --channel mqtt --protocol 5 --time " + std::to_string(now) +
                " '{\"dps\":" + dps + "}'",
            &rc);
        EXPECT_EQ(0, rc);
        while (!hex.empty() && hex.back() == '\n') {
            hex.pop_back();
        }
        return hex;
    };
    // The CRC-32 from byte 7 on, as the attacker recomputes it.
    const auto with_crc = [](std::string hex) {
        const std::string crc =
            py("'%08x' % (zlib.crc32(bytes.fromhex('" + hex.substr(14) + "')) & 0xffffffff)");
        EXPECT_EQ(8u, crc.size());
        return hex.replace(6, 8, crc);
    };
    const std::string unlock = capture(R"({"241":true})");
    const std::string other = capture(R"({"1":false})");
    ASSERT_GT(unlock.size(), 30u + 32u);
    const std::string cipher = unlock.substr(30);
    int marks = 0;
    const auto barrier = [&] {
        const std::string id = "mark" + std::to_string(++marks);
        ASSERT_TRUE(cloud.command(send(5, R"({"dps":{"1":true}})", R"({"ackId":")" + id + "\"}")));
        ASSERT_FALSE(w.ack(id).empty()) << cloud.output();
    };
    ASSERT_TRUE(cloud.command(R"({"op":"send_raw","hex":")" + unlock + "\"}"));
    ASSERT_NO_FATAL_FAILURE(barrier());
    ASSERT_EQ(1u, unlocks());
    const std::vector<std::pair<const char*, std::string>> altered = {
        {"its last block again", with_crc(unlock + cipher.substr(cipher.size() - 32))},
        {"every block twice", with_crc(unlock + cipher)},
        {"another capture's last block", with_crc(unlock + other.substr(other.size() - 32))},
        {"a block of another capture in front of its last",
         with_crc(unlock.substr(0, unlock.size() - 32) + other.substr(other.size() - 32) +
                  unlock.substr(unlock.size() - 32))},
        {"a byte added", with_crc(unlock + "00")},
    };
    for (const auto& a : altered) {
        SCOPED_TRACE(a.first);
        ASSERT_TRUE(cloud.command(R"({"op":"send_raw","hex":")" + a.second + "\"}"));
        ASSERT_NO_FATAL_FAILURE(barrier());
        EXPECT_EQ(1u, unlocks());
    }
    // The capture itself is still a repeat.
    ASSERT_TRUE(cloud.command(R"({"op":"send_raw","hex":")" + unlock + "\"}"));
    ASSERT_NO_FATAL_FAILURE(barrier());
    EXPECT_EQ(1u, unlocks());
}

// The frame hex of a cloud line with cipher block i replaced by that of
// donor, and the CRC-32 from byte 7 on made right again, as a listener can.
std::string with_block(const std::string& hex, size_t i, const std::string& donor)
{
    std::string out = hex;
    const size_t at = 30 + 32 * i;
    out.replace(at, 32, donor.substr(at, 32));
    std::vector<BYTE_T> b(out.size() / 2);
    for (size_t k = 0; k < b.size(); ++k) {
        b[k] = static_cast<BYTE_T>(std::stoi(out.substr(2 * k, 2), nullptr, 16));
    }
    const UINT_T crc = hash_crc32i_total(b.data() + 7, static_cast<USHORT_T>(b.size() - 7));
    char crc_hex[9];
    std::snprintf(crc_hex, sizeof crc_hex, "%08x", crc);
    return out.replace(6, 8, crc_hex);
}

// What a listener captures from the broker on a plain link, sent back: the
// device's report of an opening as it is and with a captured unlock's first
// block, and the unlock under the stamp block of a later publish of the
// device. None of it opens; a fresh unlock still does. The channel warned
// at its start that it runs without TLS.
TEST(CmdGuardPeer, TheDevicesOwnPublishesSentBackOpenNothing)
{
    MQC_IN_OWN_NAMESPACE();
    unlinked::reset();
    const UnsignedSetting unsigned_form; // the reflections need the unsigned form
    const size_t warned = log_count("MQTT main channel without TLS");
    MqcCloudWorld w([] { get_gw_cntl()->gw_actv.mq_tls_url[0] = '\0'; });
    ASSERT_TRUE(w.ok()) << w.cloud().output() << w.broker().log_text();
    EXPECT_EQ(warned + 1, log_count("MQTT main channel without TLS"));
    MqttCloud& cloud = w.cloud();
    const TIME_T now = static_cast<TIME_T>(time(nullptr));
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(now, 1)); // the cloud's time
    int marks = 0;
    const auto barrier = [&] {
        const std::string id = "mark" + std::to_string(++marks);
        ASSERT_TRUE(cloud.command(send(5, R"({"dps":{"1":true}})", R"({"ackId":")" + id + "\"}")));
        ASSERT_FALSE(w.ack(id).empty()) << cloud.output();
    };
    const auto send_hex = [&](const std::string& hex) {
        ASSERT_TRUE(cloud.command(R"({"op":"send_raw","hex":")" + hex + "\"}"));
        ASSERT_NO_FATAL_FAILURE(barrier());
    };
    // The cloud's unlock, as the listener captures it ("protocol" first),
    // stamped before the report: the report under its first block is no
    // repeat of it.
    int rc = -1;
    std::string unlock = ravu_test::run_command(
        std::string(RAVU_PYTHON) + " " + cloudtest::tool("payload_codec.py") + " pack --key " + kLocalKey +
            " --version 2.2 --channel mqtt --protocol 5 --time " + std::to_string(now - 2) +
            " '{\"dps\":{\"241\":true}}'",
        &rc);
    ASSERT_EQ(0, rc);
    unlock.erase(unlock.find_last_not_of('\n') + 1);
    ASSERT_NO_FATAL_FAILURE(send_hex(unlock));
    ASSERT_EQ(1u, unlocks());

    // The device reports the opening; the listener has its bytes.
    ASSERT_EQ(OPRT_OK, mqc_prot_data_rept_seq(4, R"({"dps":{"241":true}})", 1, 0, nullptr, nullptr));
    Json report = w.published(4);
    ASSERT_TRUE(report) << cloud.output();
    const std::string report_hex = text(report.get(), "hex");
    ASSERT_GT(report_hex.size(), 30u + 64u) << cloud.output();
    const size_t refused = log_count("command refused: a document the device sent itself");
    ASSERT_NO_FATAL_FAILURE(send_hex(with_block(report_hex, 0, unlock)));
    ASSERT_NO_FATAL_FAILURE(send_hex(report_hex));
    EXPECT_EQ(1u, unlocks());
    // The report under the unlock's first block is the device's by the memory
    // of what it sent; the report as it is, by its protocol alone.
    EXPECT_EQ(refused + 1, log_count("command refused: a document the device sent itself"));
    EXPECT_EQ(1u, log_count("command refused: protocol 4 is one the device only sends"));

    // A minute on the device publishes again; ten seconds after that its
    // stamp block goes onto the captured unlock.
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(now + 60, 1));
    ASSERT_EQ(OPRT_OK, mqc_prot_data_rept_seq(4, R"({"dps":{"110":1}})", 1, 0, nullptr, nullptr));
    Json later = w.published(4, 2);
    ASSERT_TRUE(later) << cloud.output();
    const cJSON* t = cJSON_GetObjectItem(doc_of(later), "t");
    ASSERT_TRUE(cJSON_IsNumber(t));
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(t->valuedouble) + 10, 1));
    ASSERT_NO_FATAL_FAILURE(send_hex(with_block(unlock, 1, text(later.get(), "hex"))));
    EXPECT_EQ(1u, unlocks());
    EXPECT_EQ(1u, log_count("command refused: its content was met before")) << mqctest::log_text();

    // The cloud's own fresh unlock is taken.
    ASSERT_TRUE(cloud.command(send(5, R"({"dps":{"241":true}})", R"({"ackId":"fresh"})")));
    ASSERT_FALSE(w.ack("fresh").empty()) << cloud.output();
    // The device acknowledges a command before it runs it: the barrier's
    // acknowledgement comes only after the unlock has run.
    ASSERT_NO_FATAL_FAILURE(barrier());
    EXPECT_EQ(2u, unlocks());

    // The device's own signalling sent back reaches no session; the cloud's does.
    static std::atomic<int> rtc_calls{0};
    ravu_ipc_mqt_rtc_callback([](const CHAR_T*, const CHAR_T*, UINT_T) -> INT_T {
        ++rtc_calls;
        return 0;
    });
    ASSERT_EQ(OPRT_OK,
              mqc_p2p_data_rept_v41(kDevId, R"({"header":{"type":"answer","sessionid":"s1"},"msg":{}})", 0));
    Json answer = w.published(302);
    ASSERT_TRUE(answer) << cloud.output();
    ASSERT_NO_FATAL_FAILURE(send_hex(text(answer.get(), "hex")));
    EXPECT_EQ(0, rtc_calls.load());
    EXPECT_EQ(refused + 2, log_count("command refused: a document the device sent itself"));
    ASSERT_TRUE(cloud.command(send(302, R"({"header":{"type":"offer","sessionid":"s2"},"msg":{}})")));
    EXPECT_TRUE(ravu_test::wait_until([] { return rtc_calls.load() == 1; })) << cloud.output();
}

TEST(MqcPublishPeer, PublishedBytes)
{
    MQC_IN_OWN_NAMESPACE();
    MqcCloudWorld w;
    ASSERT_TRUE(w.ok()) << w.cloud().output() << w.broker().log_text();
    MqttCloud& cloud = w.cloud();

    // Upgrade progress goes through the codec like every publish (nothing
    // plain reaches the broker); nothing for 101.
    EXPECT_EQ(OPRT_INVALID_PARM, mqc_upgd_progress_rept_v41(101, nullptr, 0));
    ASSERT_EQ(OPRT_OK, mqc_upgd_progress_rept_v41(100, nullptr, 0));
    Json p = w.published(16);
    ASSERT_TRUE(p) << cloud.output();
    const cJSON* pd = cJSON_GetObjectItem(doc_of(p), "data");
    EXPECT_EQ("100", text(pd, "progress"));
    EXPECT_EQ(0, num(pd, "firmwareType"));
    EXPECT_EQ(nullptr, cJSON_GetObjectItem(pd, "cid"));
    EXPECT_EQ(1, num(p.get(), "qos"));
    ASSERT_EQ(OPRT_OK, mqc_upgd_progress_rept_v41(40, "sub\"1", 3));
    p = w.published(16, 2);
    ASSERT_TRUE(p) << cloud.output();
    pd = cJSON_GetObjectItem(doc_of(p), "data");
    EXPECT_EQ("40", text(pd, "progress"));
    EXPECT_EQ(3, num(pd, "firmwareType"));
    EXPECT_EQ("sub\"1", text(pd, "cid"));
    EXPECT_EQ(2u, cloud.lines("\"protocol\": 16,").size()); // 101 sent nothing
    EXPECT_EQ(0u, cloud.lines("\"kind\": \"plain\"").size());

    // Doorbell event: edata is the local key's CRC-32 in hex, then the time.
    ASSERT_EQ(OPRT_OK, mqc_door_bell_press_generic("ac_doorbell", 1700000000, "jpg"));
    Json bell = w.published(43);
    ASSERT_TRUE(bell) << cloud.output();
    const cJSON* bd = cJSON_GetObjectItem(doc_of(bell), "data");
    EXPECT_EQ(py(std::string("format(zlib.crc32(b'") + kLocalKey + "'), 'x')") + "1700000000",
              text(bd, "edata"));
    EXPECT_EQ("ac_doorbell", text(bd, "etype"));
    EXPECT_EQ("devid1", text(bd, "devId"));
    EXPECT_EQ("1700000000.jpg", text(bd, "filename"));
    EXPECT_EQ("1700000000", text(bd, "time"));
    EXPECT_EQ(1, num(bell.get(), "qos"));

    // Log notice.
    EXPECT_EQ(OPRT_INVALID_PARM, mqc_log_notify("u1", "b", "p", nullptr, "s"));
    ASSERT_EQ(OPRT_OK, mqc_log_notify("u1", "bucket1", "/logs", "a.log", "1,2"));
    Json ln = w.published(45);
    ASSERT_TRUE(ln);
    EXPECT_EQ(
        R"({"success":true,"devId":"devid1","logUrl":"/logs/a.log","logSuf":"1,2","uuid":"u1","bucket":"bucket1"})",
        printed(cJSON_GetObjectItem(doc_of(ln), "data")));

    // Doorbell answer with sequence 0, numbered in the device's own range
    // (from 2^30: no command's); signalling at QoS 0.
    ASSERT_EQ(OPRT_OK, mqc_door_bell_answer(R"({"event":"accept"})"));
    Json ans = w.published(308);
    ASSERT_TRUE(ans);
    EXPECT_EQ(0x40000000, num(ans.get(), "seq"));
    EXPECT_EQ(1, num(ans.get(), "qos"));
    // The answer travels as JSON: 127 characters go out whole, a longer text
    // is refused rather than cut into something the cloud cannot read.
    const std::string at127 = R"({"event":")" + std::string(115, 'a') + R"("})";
    ASSERT_EQ(127U, at127.size());
    EXPECT_EQ(OPRT_INVALID_PARM,
              mqc_door_bell_answer((R"({"event":")" + std::string(116, 'a') + R"("})").c_str()));
    ASSERT_EQ(OPRT_OK, mqc_door_bell_answer(at127.c_str()));
    ans = w.published(308, 2);
    ASSERT_TRUE(ans) << cloud.output();
    EXPECT_EQ(at127, printed(cJSON_GetObjectItem(doc_of(ans), "data")));
    EXPECT_TRUE(cloud.lines("\"kind\": \"raw\"").empty()) << cloud.output();
    ASSERT_EQ(OPRT_OK, mqc_p2p_data_rept_v41("devid1", R"({"sdp":"x"})", 11));
    Json rtc = w.published(302);
    ASSERT_TRUE(rtc);
    EXPECT_EQ(0, num(rtc.get(), "qos"));

    // A data-point report: protocol 4 with the report's own number; the callback gets 0.
    const std::string dps = R"({"dps":{"1":true}})";
    std::vector<BYTE_T> block(sizeof(MSG_DATA_S) + dps.size());
    auto* msg = reinterpret_cast<MSG_DATA_S*>(block.data());
    msg->serno = 4242;
    msg->len = static_cast<UINT_T>(dps.size());
    std::memcpy(msg->data, dps.c_str(), dps.size() + 1);
    RFC_DATA_S rfc{};
    rfc.data = block.data();
    rfc.data_len = static_cast<UINT_T>(block.size());
    ASSERT_EQ(OPRT_OK, mqc_dp_report_async(&rfc, 5, report_done, nullptr));
    Json rep = w.published(4);
    ASSERT_TRUE(rep) << cloud.output();
    EXPECT_EQ(0x40000000 + 4242, num(rep.get(), "seq"));
    EXPECT_EQ(dps, printed(cJSON_GetObjectItem(doc_of(rep), "data")));
    ASSERT_TRUE(ravu_test::wait_until([] { return g_report_done == 1; }));
    EXPECT_EQ(0, g_report_cb);

    // Raw publishes: QoS 1 waits for the PUBACK, QoS 0 returns at once.
    const BYTE_T raw[] = {'{', '}'};
    OPERATE_RET rc = -1;
    ASSERT_TRUE(
        returns_within([&] { return mqc_custom_pub_sync(raw, 2, "smart/device/out/devid1", 1, 5); }, &rc));
    EXPECT_EQ(OPRT_OK, rc);
    ASSERT_TRUE(returns_within([&] { return mqc_custom_pub_sync(raw, 2, "smart/device/out/devid1", 0, 5); },
                               &rc, std::chrono::seconds(3)));
    EXPECT_EQ(OPRT_OK, rc);

    // The broker stalls: the report's callback gets the time-out.
    w.broker().pause();
    ASSERT_EQ(OPRT_OK, mqc_dp_report_async(&rfc, 1, report_done, nullptr));
    EXPECT_TRUE(ravu_test::wait_until([] { return g_report_done == 2; }));
    EXPECT_EQ(OPRT_MQ_ACK_TIMEOUT, g_report_cb);
    w.broker().resume();
}

// Both channels log in with the device id as client id; the world has one
// broker for both (the cloud names two), where each login would end the
// other's session and the two would take turns. The media tests stop the
// main channel first.
void main_channel_away()
{
    mqc_app_uninit();
}

TEST(MqcMediaPeer, FlowRecordsThroughTheBroker)
{
    MQC_IN_OWN_NAMESPACE();
    MqcCloudWorld w;
    ASSERT_TRUE(w.ok()) << w.cloud().output();
    main_channel_away();
    EXPECT_EQ(OPRT_MQC_OFFLINE, mqc_media_pub_sync(nullptr, 1)); // not started
    ASSERT_EQ(OPRT_OK, ravu_iot_media_init());
    ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_media_conn_stat() == TRUE; }));
    struct Row {
        USHORT_T len;
        int fr_len;
        int total;
    };
    const BYTE_T data[3] = {0xA1, 0xB2, 0xC3};
    size_t n = 0;
    for (const Row& r : {Row{2, 16, 28}, Row{3, 32, 44}}) {
        SCOPED_TRACE(r.len);
        const FLOW_BODY_ST body{0x0102, 1700000000, 2, 4096, r.len, data};
        ASSERT_EQ(OPRT_OK, ravu_iot_media_data_report(&body, 5));
        Json rec = parse(w.cloud().wait_line("\"kind\": \"media\"", ++n));
        ASSERT_TRUE(rec) << w.cloud().output();
        EXPECT_EQ("d/m/o/devid1", text(rec.get(), "topic"));
        EXPECT_EQ(0x55AA, num(rec.get(), "head"));
        EXPECT_EQ(r.fr_len, num(rec.get(), "fr_len"));
        EXPECT_EQ(r.total, num(rec.get(), "len_total"));
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(rec.get(), "crc_ok")));
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(rec.get(), "decrypt_ok")));
        EXPECT_EQ(0x0102, num(rec.get(), "id"));
        EXPECT_EQ(2, num(rec.get(), "step"));
        EXPECT_EQ(4096, num(rec.get(), "offset"));
        EXPECT_EQ(std::string("a1b2c3").substr(0, 2 * r.len), text(rec.get(), "data_hex"));
    }
    const FLOW_BODY_ST too_long{1, 2, 3, 4, 65507, data};
    EXPECT_EQ(OPRT_INVALID_PARM, mqc_media_pub_async(&too_long, 1, nullptr, nullptr));

    // A received message finds the empty table; during a sub-device upgrade it is dropped.
    ASSERT_TRUE(w.cloud().command(R"({"op":"send","protocol":5,"data":{},"topic":"d/m/i/devid1"})"));
    EXPECT_TRUE(
        ravu_test::wait_until([] { return mqctest::log_text().find("MQ Not Find 5") != std::string::npos; }));
    for (int i = 0; i < MQC_MEDIA_HANDLER_MAX; ++i) {
        EXPECT_EQ(OPRT_OK, mqc_media_register_cb(600 + i, [](cJSON*) -> INT_T { return 0; }));
    }
    EXPECT_EQ(OPRT_INVALID_PARM, mqc_media_register_cb(700, [](cJSON*) -> INT_T { return 0; }));

    // The broker stalls: the synchronous send ends with the time-out.
    w.broker().pause();
    const FLOW_BODY_ST body{1, 2, 3, 4, 2, data};
    EXPECT_EQ(OPRT_MQ_ACK_TIMEOUT, mqc_media_pub_sync(&body, 1));
    w.broker().resume();
    mqc_media_uninit();
}

TEST(MqcMediaPeer, ConcurrentSyncSendsTakeTurns)
{
    MQC_IN_OWN_NAMESPACE();
    MqcCloudWorld w;
    ASSERT_TRUE(w.ok()) << w.cloud().output();
    main_channel_away();
    ASSERT_EQ(OPRT_OK, mqc_media_init());
    ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_media_conn_stat() == TRUE; }));
    constexpr int kSenders = 4;
    constexpr int kEach = 5;
    // Static: a sender that never returns must not outlive what it counts into.
    static std::atomic<int> ok;
    static std::atomic<int> finished;
    ok = 0;
    finished = 0;
    for (int t = 0; t < kSenders; ++t) {
        std::thread([t] {
            const BYTE_T data[2] = {static_cast<BYTE_T>(t), 0};
            for (int i = 0; i < kEach; ++i) {
                const FLOW_BODY_ST body{static_cast<USHORT_T>(t), 0, 0, static_cast<UINT_T>(i), 2, data};
                if (mqc_media_pub_sync(&body, 5) == OPRT_OK) {
                    ++ok;
                }
            }
            ++finished;
        }).detach();
    }
    // Every sender ends, each send acknowledged once, and the cloud has every record.
    ASSERT_TRUE(ravu_test::wait_until([&] { return finished == kSenders; }))
        << "a synchronous send never returned";
    EXPECT_EQ(kSenders * kEach, ok.load());
    EXPECT_FALSE(w.cloud().wait_line("\"kind\": \"media\"", kSenders * kEach).empty());
    mqc_media_uninit();
}

// The channel stops while synchronous sends wait for an acknowledgement the
// stalled broker never gives: each send gets its answer (the time-out, or
// offline for those still waiting their turn) and returns, none touching a
// record the stop gave up; the channel is gone afterwards.
TEST(MqcMediaPeer, StopWhileSyncSendsWait)
{
    MQC_IN_OWN_NAMESPACE();
    MqcCloudWorld w;
    ASSERT_TRUE(w.ok()) << w.cloud().output();
    main_channel_away();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(OPRT_OK, mqc_media_init());
        ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_media_conn_stat() == TRUE; }));
        w.broker().pause();
        constexpr int kSenders = 3;
        // Static: a sender that never returns must not outlive what it counts into.
        static std::atomic<int> returned;
        static std::atomic<int> answers[2]; // time-out, offline
        returned = 0;
        answers[0] = 0;
        answers[1] = 0;
        const size_t sent_before = mqctest::log_text().size();
        for (int t = 0; t < kSenders; ++t) {
            std::thread([] {
                const BYTE_T data[2] = {7, 7};
                const FLOW_BODY_ST body{77, 0, 0, 0, 2, data};
                const OPERATE_RET rc = mqc_media_pub_sync(&body, 60);
                if (rc == OPRT_MQ_ACK_TIMEOUT) {
                    ++answers[0];
                } else if (rc == OPRT_MQC_OFFLINE) {
                    ++answers[1];
                }
                ++returned;
            }).detach();
        }
        // One publish is out and its sender waits for the PUBACK.
        ASSERT_TRUE(ravu_test::wait_until(
            [&] { return mqctest::log_text().find("dt_body->id:77", sent_before) != std::string::npos; }));
        mqc_media_uninit();
        EXPECT_TRUE(ravu_test::wait_until([] { return returned == kSenders; }, ravu_test::kHungRunLimit))
            << "a synchronous send never returned";
        EXPECT_GE(answers[0].load(), 1);
        EXPECT_EQ(kSenders, answers[0] + answers[1]);
        w.broker().resume();
        EXPECT_FALSE(get_mqc_media_conn_stat());
        const BYTE_T data[2] = {1, 2};
        const FLOW_BODY_ST body{1, 2, 3, 4, 2, data};
        EXPECT_EQ(OPRT_MQC_OFFLINE, mqc_media_pub_sync(&body, 1));
    }
}

// ------------------------------------------------------------- link events
// The station loses its address just as the channel logs in (the network
// service on its Wi-Fi path, the link still over the wire): the channel goes
// on reading, and a QoS 1 publish has its acknowledgement.
TEST(MqcLinkPeer, AddressLostAtTheLoginKeepsTheLinkRead)
{
    MQC_IN_OWN_NAMESPACE();
    MqcCloudWorld w([] { mqctest::address_lost_at_login() = true; });
    ASSERT_TRUE(w.ok()) << w.cloud().output();
    ASSERT_TRUE(ravu_test::wait_until([] { return get_gw_nw_status() == GNS_UNVALID; }));
    const BYTE_T raw[] = {'{', '}'};
    OPERATE_RET rc = -1;
    ASSERT_TRUE(
        returns_within([&] { return mqc_custom_pub_sync(raw, 2, "smart/device/out/devid1", 1, 5); }, &rc));
    EXPECT_EQ(OPRT_OK, rc);
}

// The network lost long enough to lose the link (the broker unreachable, the
// station without an address): while the status reads "no network" the
// channel waits, asking leave each second, and makes no attempt; once the
// network is back, the next ask that sees it starts the login, with no
// back-off step in between.
TEST(MqcLinkPeer, LinkBackAtTheFirstAskOnceTheNetworkReturns)
{
    MQC_IN_OWN_NAMESPACE();
    MqcCloudWorld w;
    ASSERT_TRUE(w.ok()) << w.cloud().output();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        devtest::set_station_ip("");
        w.broker().stop();
        ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_conn_stat() == 0; }));
        const size_t lost_at = mqctest::log_text().size();
        // Past the one back-off step of the loss, the task asks each second.
        const auto asks_since_loss = [lost_at] {
            size_t n = 0;
            const std::string log = mqctest::log_text();
            for (size_t at = log.find("get_gw_nw_status:0", lost_at); at != std::string::npos;
                 at = log.find("get_gw_nw_status:0", at + 1)) {
                ++n;
            }
            return n;
        };
        ASSERT_TRUE(ravu_test::wait_until([&] { return asks_since_loss() >= 3; }, ravu_test::kHungRunLimit))
            << mqctest::log_text().substr(lost_at);
        ASSERT_TRUE(w.broker().start(mqctest::py_passwd(kKey)));
        const size_t back_at = mqctest::log_text().size();
        devtest::set_station_ip("192.0.2.10");
        EXPECT_TRUE(online()) << mqctest::log_text().substr(back_at);
        const std::string after = mqctest::log_text().substr(back_at);
        const size_t login = after.find("mqtt subscribe success");
        ASSERT_NE(std::string::npos, login) << after;
        EXPECT_EQ(std::string::npos, after.substr(0, login).find("mqtt fail_cnt:")) << after;
        EXPECT_EQ(std::string::npos, after.substr(0, login).find("mqtt socket connect fail")) << after;
        // No attempt was made while there was no network: the address went
        // first, so the one failure of the loss is all the log holds.
        const std::string waiting = mqctest::log_text().substr(lost_at, back_at - lost_at);
        EXPECT_EQ(std::string::npos, waiting.find("mqtt socket connect fail")) << waiting;
    }
}

std::vector<int> g_nw;
std::mutex g_nw_m;

TEST(MqcLinkPeer, LoginLossAndRefusals)
{
    MQC_IN_OWN_NAMESPACE();
    cloudtest::CloudSim api({"--plugin", "api"});
    ASSERT_TRUE(api.ok()) << api.output();
    // The network-status callback is in place before the channel's thread runs.
    const uint16_t api_port = api.https_port();
    MqcCloudWorld w([api_port] {
        std::snprintf(get_gw_cntl()->gw_actv.https_url, sizeof get_gw_cntl()->gw_actv.https_url,
                      "https://api.test:%u/d.json", api_port);
        get_gw_cntl()->get_wf_nw_stat_cb = [](GW_WIFI_NW_STAT_E st) {
            std::lock_guard<std::mutex> lock(g_nw_m);
            g_nw.push_back(st);
        };
    });
    ASSERT_TRUE(w.ok()) << w.cloud().output();
    // The link callback runs just after the login that made the world ready.
    ravu_test::wait_until([] {
        std::lock_guard<std::mutex> lock(g_nw_m);
        return !g_nw.empty();
    });
    {
        std::lock_guard<std::mutex> lock(g_nw_m);
        ASSERT_EQ(std::vector<int>{STAT_MQTT_ONLINE}, g_nw);
        g_nw.clear();
    }
    api.state("api",
              std::string(R"({"identity":{"uuid":"uuidA","authKey":"authA","productKey":"ProdKey"},)") +
                  R"("issued":{"devId":"devid1","secKey":")" + kKey + R"(","localKey":")" + kLocalKey +
                  R"("}})");
    auto nw = [] {
        std::lock_guard<std::mutex> lock(g_nw_m);
        return g_nw;
    };
    fast_retries(MqcClient().get());
    EXPECT_EQ(1u, unlinked::calls("sf_start_sync_obj_dp").size()); // the first login's re-sync

    // Broker gone: 12; back: 11 and a second re-sync.
    w.broker().stop();
    ASSERT_TRUE(ravu_test::wait_until([&] { return !nw().empty(); }));
    EXPECT_EQ(std::vector<int>{STAT_MQTT_OFFLINE}, nw());
    ASSERT_TRUE(w.broker().start(mqctest::py_passwd(kKey)));
    ASSERT_TRUE(ravu_test::wait_until([&] { return nw().size() == 2; }));
    EXPECT_EQ(STAT_MQTT_ONLINE, nw()[1]);
    EXPECT_TRUE(unlinked::wait("sf_start_sync_obj_dp", 2));

    // Refusals: the password changed at the broker. The first two ask nothing;
    // from the third on each asks the cloud once.
    auto asks = [&] {
        const std::string c = api.ctl("GET", "/ctl/api/counts", "");
        Json j = parse(c);
        return num(j.get(), "ravu.device.delete.status.get 1.0");
    };
    // The cloud answers: reset twice, then unknown device, then present.
    api.ctl(
        "POST", "/ctl/api/fault",
        R"({"api":"ravu.device.delete.status.get","kind":"error","errorCode":"DEVICE_HAS_RESET_FACTORY","times":2})");
    api.ctl(
        "POST", "/ctl/api/fault",
        R"({"api":"ravu.device.delete.status.get","kind":"error","errorCode":"GATEWAY_NOT_EXISTS","times":1})");
    unlinked::reset();
    ASSERT_TRUE(w.broker().start("another-password"));
    ASSERT_TRUE(ravu_test::wait_until([&] { return w.broker().log_count("not authorised") >= 2; }));
    EXPECT_TRUE(asks() <= 0) << asks();
    ASSERT_TRUE(unlinked::wait("gw_unactive", 1));
    ASSERT_TRUE(ravu_test::wait_until([] {
        return mqctest::log_text().find("gateway get delete status ret:0 status:0") != std::string::npos;
    }));
    const auto unreg = unlinked::calls("gw_unregister");
    ASSERT_EQ(2u, unreg.size());
    EXPECT_EQ("1", unreg[0].arg);
    EXPECT_EQ("1", unlinked::calls("gw_unactive")[0].arg);
    const int refused = static_cast<int>(w.broker().log_count("not authorised"));
    EXPECT_GE(asks(), 4);
    EXPECT_LE(asks(), refused - 2); // never for the first two refusals
}

} // namespace

} // namespace mqc_channel_peer_test

// The next file of a unity build unit does not see it.
#undef MQC_IN_OWN_NAMESPACE
