// The channels' handlers called with decoded documents: the main channel's
// own protocols and registration, the camera protocols, the module channel,
// the flow record and the wake-up bytes. No broker: the client never logs in.
#include "mqc_env.h"

#include "base/crypto/crc32.h"
#include "base/time/uni_time.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "device/iot/ravu_iot_mqtt.h"
#include "device/ipc/ipc_mqt_process.h"
#include "device/ipc/moto_mqtt.h"
#include "device/mqc/mqc_app.h"
#include "device/mqc/mqc_media_app.h"
#include "device/mqc/mqc_media_record.h"
#include "device/prov/thing_config.h"
#include "device_core/gw_cntl.h"
#include "device_core/upgrade_state.h"
#include "device_core/ws_db.h"
#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{

using mqctest::Device;

// Wraps data in the envelope the handlers parse. extra goes after data inside the same object, so
// doc(11, "{}", R"(,"type":"reset")") gives
// {"protocol":11,"t":1700000000,"data":{},"type":"reset"}.
std::string doc(int protocol, const std::string& data, const std::string& extra = "")
{
    return "{\"protocol\":" + std::to_string(protocol) + ",\"t\":1700000000,\"data\":" + data + extra + "}";
}

// ------------------------------------------------------------ main channel
class MqcMainHandlers : public ::testing::Test
{
protected:
    // With the resolver offline no broker host resolves, so the client never logs in and handlers
    // are driven only through mqc_app_handle_text.
    void SetUp() override
    {
        plat_resolver_set_offline(true);
        ASSERT_TRUE(dev_.ok());
        ASSERT_EQ(OPRT_OK, mqc_app_init());
    }
    // Restores resolution for the tests that follow.
    void TearDown() override { plat_resolver_set_offline(false); }
    // The TLS and protocol broker hosts cannot be resolved, there is no media broker, and the
    // store is in work state 2.
    Device dev_{mqctest::Brokers{"nobroker.test", "nobroker.test", "", 2}};
};

struct HandlerRow {
    std::string name;
    std::string text;
    std::function<void()> before; // scripts the stand-ins
    std::string call;             // the stand-in that must be called ("" none)
    std::string arg;
    int ext_stat; // -1: not checked
};

// Each row feeds one text to the main channel and checks which service was reached, with what
// argument, and optionally the extended state.
TEST_F(MqcMainHandlers, EachProtocolReachesItsService)
{
    // A 26-character cid shows the upgrade call cutting it to 25.
    const std::string cid26(26, 'c');
    const std::vector<HandlerRow> rows = {
        {"dp_command", doc(5, R"({"dps":{"1":true}})"), nullptr, "sf_send_gw_dev_cmd",
         R"(1 {"dps":{"1":true}})", -1},
        {"dp_command_without_dps", doc(5, R"({"x":1})"), nullptr, "", "", -1},
        {"dp_command_engine_refuses", doc(5, R"({"dps":{"2":1}})"),
         [] { unlinked::set_result("sf_send_gw_dev_cmd", -1); }, "sf_send_gw_dev_cmd", R"(1 {"dps":{"2":1}})",
         -1},
        {"protocol_as_string", R"({"protocol":"5","t":1,"data":{"dps":{"1":true}}})", nullptr, "", "", -1},
        {"no_time", R"({"protocol":5,"data":{"dps":{"1":true}}})", nullptr, "", "", -1},
        {"time_as_string", R"({"protocol":5,"t":"1","data":{"dps":{"1":true}}})", nullptr, "", "", -1},
        // Integers are whole numbers or refused, never cut to one.
        {"protocol_fraction", R"({"protocol":5.9,"t":1,"data":{"dps":{"1":true}}})", nullptr, "", "", -1},
        {"time_fraction", R"({"protocol":5,"t":1700000000.5,"data":{"dps":{"1":true}}})", nullptr, "", "",
         -1},
        {"protocol_exponent_whole", R"({"protocol":5e0,"t":1.7e9,"data":{"dps":{"1":true}}})", nullptr,
         "sf_send_gw_dev_cmd", R"(1 {"dps":{"1":true}})", -1},
        // An escaped NUL would cut a name or text short: "1\u0000" reads as "1".
        {"member_name_with_nul", doc(5, R"({"dps":{"1\u0000":true}})"), nullptr, "", "", -1},
        {"text_with_nul", doc(5, R"({"dps":{"3":"ab\u0000cd"}})"), nullptr, "", "", -1},
        {"escaped_backslash_then_u0000_kept", doc(5, R"({"dps":{"3":"a\\u0000"}})"), nullptr,
         "sf_send_gw_dev_cmd", R"(1 {"dps":{"3":"a\\u0000"}})", -1},
        {"unknown_protocol", doc(77, "{}"), nullptr, "", "", -1},
        {"reset_factory_any_case", doc(11, "{}", R"(,"type":"RESET_Factory")"), nullptr, "gw_unregister", "1",
         -1},
        {"reset_other", doc(11, "{}", R"(,"type":"reset")"), nullptr, "gw_unactive", "1", -1},
        {"reset_numeric_type", doc(11, "{}", R"(,"type":5)"), nullptr, "gw_unactive", "1", -1},
        {"timer_update", doc(13, "{}"), nullptr, "start_update_timer_task", "", -1},
        {"upgrade_without_data", R"({"protocol":15,"t":1,"data":1})", nullptr, "", "", EXT_NORMAL_S},
        {"upgrade_without_type", doc(15, R"({"cid":"a"})"), nullptr, "", "", EXT_NORMAL_S},
        {"upgrade_type_as_string", doc(15, R"({"firmwareType":"0"})"), nullptr, "", "", EXT_NORMAL_S},
        // The device's own order keeps no command out: only the file host's
        // first bytes of the image do.
        {"upgrade_device", doc(15, R"({"firmwareType":3})"), nullptr, "gw_get_upgrd_if", "3 ", EXT_NORMAL_S},
        {"upgrade_sub_device_cid_cut", doc(15, R"({"firmwareType":9,"cid":")" + cid26 + "\"}"), nullptr,
         "gw_get_upgrd_if", "9 " + cid26.substr(0, 25), EXT_DEV_UPGRD},
        {"upgrade_numeric_cid", doc(15, R"({"firmwareType":1,"cid":7})"), nullptr, "gw_get_upgrd_if", "1 ",
         EXT_NORMAL_S},
        {"upgrade_refused", doc(15, R"({"firmwareType":1})"),
         [] { unlinked::set_result("gw_get_upgrd_if", -5); }, "gw_get_upgrd_if", "1 ", EXT_NORMAL_S},
        {"log_query", doc(22, R"({"reqType":"logQry","uuid":"u-1"})"), nullptr, "gw_upload_log", "u-1", -1},
        {"log_query_without_uuid", doc(22, R"({"reqType":"logQry"})"), nullptr, "", "", -1},
        {"log_query_numeric_uuid", doc(22, R"({"reqType":"logQry","uuid":5})"), nullptr, "", "", -1},
        {"numeric_req_type", doc(22, R"({"reqType":7,"uuid":"u"})"), nullptr, "", "", -1},
        {"dp_query", doc(31, R"({"cid":["a"],"dpId":[1,2]})"), nullptr, "sf_respone_obj_dp_query",
         R"(["a"] [1,2])", -1},
        {"provisioning_timeout_fraction", doc(51, R"({"stat":"start","token":"tok","timeout":30.5})"),
         nullptr, "", "", -1},
        {"log_service", doc(55, R"({"reqType":"x"})"), nullptr, "log_serv_handle_mqtt_req",
         R"({"protocol":55,"t":1700000000,"data":{"reqType":"x"}})", -1},
        {"provisioning_unknown_stat", doc(51, R"({"stat":"s"})"), nullptr, "", "", -1},
    };
    // Fakes, extended state and upgrade state are reset per row so that no row sees another's
    // effects.
    for (const HandlerRow& r : rows) {
        SCOPED_TRACE(r.name);
        unlinked::reset();
        set_gw_ext_stat(EXT_NORMAL_S);
        upgrade_state_clear();
        if (r.before) {
            r.before();
        }
        mqc_app_handle_text(r.text.c_str());
        // Reset requests are posted to another module rather than called directly, so the row
        // waits for the noted call before reading the call list.
        if (r.call == "gw_unregister" || r.call == "gw_unactive") {
            EXPECT_TRUE(unlinked::wait(r.call)); // posted to "cmmod"
        }
        std::vector<unlinked::Call> got;
        for (const auto& c : unlinked::calls()) {
            got.push_back(c);
        }
        if (r.call.empty()) {
            // The streamed got.front() is evaluated only when the expectation fails, that is when
            // got is not empty.
            EXPECT_TRUE(got.empty()) << got.front().name;
        } else {
            // Exactly one service call is allowed per row that expects one.
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(r.call, got[0].name);
            EXPECT_EQ(r.arg, got[0].arg);
        }
        // For example, the 26-character sub-device cid row expects EXT_DEV_UPGRD, and the refused
        // upgrade row expects the state to stay EXT_NORMAL_S.
        if (r.ext_stat >= 0) {
            EXPECT_EQ(r.ext_stat, get_gw_ext_stat());
        }
    }
}

// A refused text is logged as the bytes that came, escaped: a name with an
// escaped NUL shows as sent, never as the "241" a parser makes of it, and
// every member whose name says it holds a secret is masked, at any depth.
TEST_F(MqcMainHandlers, RefusedTextIsLoggedAsItCameWithSecretsMasked)
{
    unlinked::reset();
    // The secrets sit at several depths: inside a nested object, inside an array element, at the
    // top of data, and as a whole object value.
    mqc_app_handle_text(
        doc(5, R"({"dps":{"241\u0000": true},"cfg":{"sessionKey":"HS-1","wifi":[{"psk":"HS-2"}]},)"
               R"("local_key":"HS-3","p2pPassword":{"v":"HS-4"}})")
            .c_str());
    const std::string log = mqctest::log_text();
    // The backslash of the escaped NUL shows as \x5c, and the object under p2pPassword is replaced
    // as a whole by the mask.
    EXPECT_NE(
        std::string::npos,
        log.find(R"(parse error data is {"protocol":5,"t":1700000000,"data":{"dps":{"241\x5cu0000": true},)"
                 R"("cfg":{"sessionKey":"******","wifi":[{"psk":"******"}]},"local_key":"******",)"
                 R"("p2pPassword":"******"}})"))
        << log;
    // No secret value, which all begin with "HS-", may appear anywhere in the log.
    EXPECT_EQ(std::string::npos, log.find("HS-")) << log;
    // A refused text reaches no service.
    EXPECT_TRUE(unlinked::calls().empty());
}

// Protocol 51 reaches the thing-config sender, which sends the stored network
// (its sockets are refused here: nothing leaves the test).
TEST_F(MqcMainHandlers, ProvisioningOrderStartsAndStopsTheSender)
{
    // The socket hook refuses every socket, so the sender starts without anything being sent.
    thing_config_init([](INT_T) { return -1; });
    mqc_app_handle_text(doc(51, R"({"stat":"start","token":"tok","timeout":30})").c_str());
    EXPECT_TRUE(thing_config_is_sending());
    mqc_app_handle_text(doc(51, R"({"stat":"stop"})").c_str());
    EXPECT_FALSE(thing_config_is_sending());
    // Puts back the default hook for later tests.
    thing_config_init(nullptr);
}

// Protocol 41 hands a summer-time table printed in under 257 characters to
// the time service: one range, padded by a malformed entry to the limit.
TEST_F(MqcMainHandlers, SummerTableReachesTheTimeServiceUpToItsLimit)
{
    // table(pad) is 16 + pad characters, so pad 240 gives 256, the largest accepted, and pad 241
    // gives 257.
    const auto table = [](size_t pad) { return R"([[1000,2000],")" + std::string(pad, 'x') + "\"]"; };
    ASSERT_EQ(256u, table(240).size());
    for (const auto& [pad, loaded] : {std::pair<size_t, bool>{240, true}, {241, false}}) {
        SCOPED_TRACE(pad);
        // The table is cleared before each pass, so a refused table leaves nothing loaded.
        uni_set_sum_zone_tbl(nullptr, 0);
        mqc_app_handle_text(doc(41, R"({"dstIntervals":)" + table(pad) + "}").c_str());
        // 1500 lies in the range 1000 to 2000, so it is in summer time only when the table was
        // loaded. 2500 never is.
        EXPECT_EQ(loaded, uni_is_in_sum_zone(1500) == TRUE);
        EXPECT_FALSE(uni_is_in_sum_zone(2500));
    }
}

// The cloud's upgrade order, then at once an unlock: the offer is still being
// fetched (here it never is), and the unlock reaches the data-point engine.
// Once the device is upgrading, a command is dropped.
TEST_F(MqcMainHandlers, CommandRightAfterTheUpgradeOrderActs)
{
    const std::string unlock = R"({"dps":{"241":true}})";
    unlinked::reset();
    mqc_app_handle_text(doc(15, R"({"firmwareType":0})").c_str());
    // The upgrade order asks for the offer exactly once.
    ASSERT_EQ(1u, unlinked::calls("gw_get_upgrd_if").size());
    mqc_app_handle_text(doc(5, unlock).c_str());
    const auto taken = unlinked::calls("sf_send_gw_dev_cmd");
    ASSERT_EQ(1u, taken.size()) << "the unlock after the upgrade order was dropped";
    EXPECT_EQ("1 " + unlock, taken[0].arg);

    // Marks the image as arriving, which counts as upgrading, so the next command must not reach
    // the engine.
    upgrade_state_image_arriving();
    mqc_app_handle_text(doc(5, R"({"dps":{"242":true}})").c_str());
    EXPECT_EQ(1u, unlinked::calls("sf_send_gw_dev_cmd").size()) << "a command acted while upgrading";
    // Clears the upgrade state so later tests start outside an upgrade.
    upgrade_state_clear();
}

TEST_F(MqcMainHandlers, OwnedTreesAndRecordsAreFreedOnce)
{
    mqc_app_handle_text(doc(5, R"({"dps":{"1":true}})").c_str());
    mqc_app_handle_text(doc(15, R"({"firmwareType":1})").c_str());
    // One owned tree from the command and one record from the upgrade order, each freed exactly
    // once.
    EXPECT_EQ(2, unlinked::owned_freed()); // and ASan reports no double free or leak
}

// The summer table must be kept both in the live control block and in the stored activation
// record.
TEST_F(MqcMainHandlers, SummerTableIsStored)
{
    const std::string tbl = R"([{"start":1,"end":2}])";
    mqc_app_handle_text(doc(41, R"({"dstIntervals":)" + tbl + "}").c_str());
    EXPECT_STREQ(tbl.c_str(), get_gw_cntl()->gw_actv.summer_time_zone);
    // Zero-initialised, so the string read back comes only from the store.
    GW_ACTV_IF_S stored{};
    ASSERT_EQ(OPRT_OK, wd_gw_actv_if_read(&stored));
    EXPECT_STREQ(tbl.c_str(), stored.summer_time_zone);
}

TEST_F(MqcMainHandlers, FailedHandlerLogsTheTextWithSecretsMasked)
{
    // An unknown protocol is logged by number, with its key members masked.
    mqc_app_handle_text(doc(77, R"({"authKey":"AK-SECRET-1","localKey":"LK-SECRET-2","x":1})").c_str());
    // The text lacks its closing brace, so it fails to parse. The token inside must still be
    // masked in the logged text.
    mqc_app_handle_text(R"({"protocol":5,"t":1,"data":{"token":"TK-SECRET-3"},)");
    const std::string log = mqctest::log_text();
    EXPECT_NE(std::string::npos, log.find("MQ Not Find 77"));
    EXPECT_NE(std::string::npos, log.find("******"));
    for (const char* secret : {"AK-SECRET-1", "LK-SECRET-2", "TK-SECRET-3"}) {
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    }
}

// Counts which of the two handlers ran.
int g_first = 0;
int g_second = 0;
INT_T first_handler(cJSON*)
{
    ++g_first;
    return 0;
}
INT_T second_handler(cJSON*)
{
    ++g_second;
    return 0;
}

TEST_F(MqcMainHandlers, RegistrationKeepsTwentyAndTheFirstWins)
{
    // Init registered the seven camera protocols and nine of its own.
    EXPECT_EQ(OPRT_OK, iot_mqc_app_register_cb(900, first_handler));
    // A second registration of 900 returns OK but does not replace first_handler.
    EXPECT_EQ(OPRT_OK, mqc_app_register_cb(900, second_handler));
    EXPECT_EQ(OPRT_OK, mqc_app_register_cb(901, second_handler));
    EXPECT_EQ(OPRT_OK, mqc_app_register_cb(902, second_handler));
    // The table is full by now, so 903 is refused.
    EXPECT_EQ(OPRT_INVALID_PARM, mqc_app_register_cb(903, first_handler));
    g_first = g_second = 0;
    mqc_app_handle_text(doc(900, "{}").c_str());
    mqc_app_handle_text(doc(903, "{}").c_str());
    // 900 reached only first_handler, and 903 reached nothing, so g_second stays 0.
    EXPECT_EQ(1, g_first);
    EXPECT_EQ(0, g_second);
}

TEST_F(MqcMainHandlers, InitRefusalsAndSecondInit)
{
    // A second init while the client runs returns OK without starting another.
    EXPECT_EQ(OPRT_OK, mqc_app_init());               // already running: one client
    EXPECT_EQ(OPRT_COM_ERROR, ravu_iot_media_init()); // no media broker
    mqc_app_uninit();
    // A store state other than 2 refuses init.
    get_gw_cntl()->gw_wsm.stat = 1;
    EXPECT_EQ(OPRT_COM_ERROR, mqc_app_init());
    std::snprintf(get_gw_cntl()->gw_actv.mq_meida_url, sizeof get_gw_cntl()->gw_actv.mq_meida_url,
                  "media.test");
    EXPECT_EQ(OPRT_COM_ERROR, mqc_media_init()); // not activated
    // Restores work state but clears both broker hosts, so init has no broker to use.
    get_gw_cntl()->gw_actv.mq_meida_url[0] = '\0';
    get_gw_cntl()->gw_wsm.stat = 2;
    get_gw_cntl()->gw_actv.mq_tls_url[0] = '\0';
    get_gw_cntl()->gw_actv.mq_proto_url[0] = '\0';
    EXPECT_EQ(OPRT_COM_ERROR, mqc_app_init());
}

TEST_F(MqcMainHandlers, OfflineSendsAndProgressRange)
{
    // Progress above 100 is refused before the offline check, while 100 itself passes that check.
    EXPECT_EQ(OPRT_INVALID_PARM, mqc_upgd_progress_rept_v41(101, nullptr, 0));
    EXPECT_EQ(OPRT_MQC_OFFLINE, mqc_upgd_progress_rept_v41(100, nullptr, 0));
    EXPECT_EQ(OPRT_MQC_OFFLINE, mqc_send_custom_mqtt_msg(5, "{}"));
    const BYTE_T b[1] = {1};
    // Both values of the fourth argument give offline without a login.
    EXPECT_EQ(OPRT_MQC_OFFLINE, mqc_custom_pub_sync(b, 1, "x", 1, 1));
    EXPECT_EQ(OPRT_MQC_OFFLINE, mqc_custom_pub_sync(b, 1, "x", 0, 1));
    EXPECT_EQ(OPRT_INVALID_PARM, mqc_log_notify("u", nullptr, "p", "n", "s"));
    EXPECT_EQ(OPRT_COM_ERROR, mqc_p2p_data_rept_v41(nullptr, "{}", 2));
    // With no login there is no socket, and the connection state is 0 whether it is read directly
    // or through the hooks.
    EXPECT_EQ(-1, mqc_get_mqtt_socket_fd());
    EXPECT_EQ(0, get_mqc_conn_stat());
    EXPECT_EQ(0, gw_cntl_get_hooks()->get_mqc_conn_stat());
}

TEST_F(MqcMainHandlers, WakeupAndHeartbeatBytes)
{
    BYTE_T arr[9] = {};
    UINT_T len = 8;
    // An 8-byte buffer is refused, because the wake-up frame takes 9 bytes.
    EXPECT_EQ(OPRT_INVALID_PARM, mqc_get_wakeup_data(arr, &len));
    len = sizeof arr;
    ASSERT_EQ(OPRT_OK, ravu_iot_get_wakeup_data(arr, &len));
    ASSERT_EQ(9u, len);
    ravu_test::TempDir tmp("/tmp/ravu_wakeup_");
    // The frame is written to a file so that the Python helper can decode it and write the payload
    // out.
    std::ofstream(tmp.file("frame"), std::ios::binary).write(reinterpret_cast<const char*>(arr), len);
    int rc = -1;
    const std::string decoded = ravu_test::run_command(std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR +
                                                           "/tests/cloud/mqtt_decode.py " +
                                                           tmp.file("frame") + " " + tmp.file("payload"),
                                                       &rc);
    ASSERT_EQ(0, rc) << decoded;
    EXPECT_EQ("3 0 0 1 4 w\n", decoded); // PUBLISH, QoS 0, topic "w", 4-byte payload
    // Python checks that the 4-byte payload equals the big-endian CRC-32 of the local key.
    const std::string crc = ravu_test::run_command(
        std::string(RAVU_PYTHON) + " -c \"import zlib,sys; print(zlib.crc32(b'" + mqctest::kLocalKey +
            "').to_bytes(4,'big') == open(sys.argv[1],'rb').read())\" " + tmp.file("payload"),
        &rc);
    EXPECT_EQ("True\n", crc);
    BYTE_T hb[2] = {};
    len = 1;
    // A 1-byte buffer is refused. The heartbeat takes 2 bytes.
    EXPECT_EQ(OPRT_INVALID_PARM, mqc_get_heartbeat_data(hb, &len));
    len = 2;
    ASSERT_EQ(OPRT_OK, ravu_iot_get_heartbeat_data(hb, &len));
    EXPECT_EQ(0xF0, hb[0]);
    EXPECT_EQ(0x00, hb[1]);
}

// ---------------------------------------------------------- camera handlers
std::vector<std::string> g_cam;
// Collects each callback's arguments as one line, for comparison with the row.
void cam(const std::string& s)
{
    g_cam.push_back(s);
}
// A null argument shows as "(null)", as in the "local update (null)" row.
std::string str(const CHAR_T* s)
{
    return s == nullptr ? "(null)" : s;
}

// code is what the protocol's parser returns, and call is the single line the callbacks must
// record.
struct CamRow {
    std::string name;
    int protocol;
    std::string data;
    bool callbacks; // registered
    int code;
    std::string call; // "" none
};

// Each row resets the camera callbacks, optionally registers recorders for all of them, runs the
// protocol's parser on the wrapped data, and checks the return code and the recorded call.
TEST(MqcCameraHandlers, FieldsToCallbacks)
{
    const std::vector<CamRow> rows = {
        {"store_default_mode", 300, R"({"action":"store"})", true, 0, "order store max"},
        {"store_mode", 300, R"({"action":"store","storeMode":"event"})", true, 0, "order store event"},
        {"store_numeric_mode", 300, R"({"action":"store","storeMode":3})", true, 0, "order store max"},
        {"abort", 300, R"({"action":"abort","storeMode":"x"})", true, 0, "order abort max"},
        {"ai_default", 300, R"({"action":"ai"})", true, 0, "ai ai pic"},
        {"ai_abort_default", 300, R"({"action":"aiAbort"})", true, 0, "ai aiAbort "},
        {"order_without_callback", 300, R"({"action":"store"})", false, 0, ""},
        {"numeric_action", 300, R"({"action":1})", true, -2, ""},
        {"event_without_callback", 307, R"({"action":"a","duration":5,"ext":{}})", false, -2005, ""},
        {"event_without_duration", 307, R"({"action":"a","ext":{}})", true, -2, ""},
        {"event_numeric_action", 307, R"({"action":2,"duration":5,"ext":{}})", true, -2, ""},
        {"event", 307, R"({"action":"move","duration":5,"ext":{"a":[1, 2]}})", true, 0,
         R"(event move 5 {"a":[1,2]})"},
        {"doorbell_without_event", 308, R"({"type":"ac_doorbell","data":{}})", true, -2, ""},
        {"doorbell_other_type", 308, R"({"type":"other"})", true, 0, ""},
        {"doorbell_numeric_type", 308, R"({"type":1})", true, -2, ""},
        {"doorbell", 308, R"({"type":"ac_doorbell","data":{"event":"accept"}})", true, 0,
         R"(doorbell accept {"type":"ac_doorbell","data":{"event":"accept"}})"},
        {"echo_show_without_callback", 301, R"({"protocol":"EchoShow","url":"rtsp://a"})", false, 0, ""},
        {"echo_show", 301, R"({"protocol":"EchoShow","url":"rtsp://a"})", true, 0, "echo rtsp://a"},
        {"chromecast", 301, R"({"protocol":"ChromeCast","url":"rtmp://b"})", true, 0, "cast rtmp://b"},
        {"other_streaming", 301, R"({"protocol":"Other","url":"u"})", true, -2, ""},
        {"local_ai_update", 304, R"({"action":"update"})", true, 0, "local update (null)"},
        {"local_ai_add", 304, R"({"action":"add","faceIds":[1]})", true, 0, "local add [1]"},
        {"local_ai_other", 304, R"({"action":"x"})", true, -2, ""},
        {"local_ai_without_callback", 304, R"({"action":"x"})", false, 0, ""},
        {"rtc", 302, R"({"sdp":"v=0"})", true, 0, R"(rtc devid1 {"sdp":"v=0"} 13)"},
        {"module", 312, R"({"msg":{"mode":"m"}})", true, 0, R"(moto {"msg":{"mode":"m"}})"},
    };
    // The RTC row expects the device id kDevId, so a device must be up.
    Device dev;
    ASSERT_TRUE(dev.ok());
    using Parse = INT_T (*)(cJSON*);
    // Every row's protocol must be in this map, because at() throws for any other.
    const std::map<int, Parse> parsers = {{300, ravu_ipc_cloud_storage_order_request_parse},
                                          {307, ravu_ipc_cloud_storage_event_request_parse},
                                          {308, ravu_ipc_doorbell_status_parse},
                                          {301, ravu_ipc_3rd_party_streaming_parse},
                                          {304, ravu_ipc_local_ai_data_sync_parse},
                                          {302, ravu_ipc_rtc_msg_parse},
                                          {312, ravu_ipc_moto_msg_parse}};
    for (const CamRow& r : rows) {
        SCOPED_TRACE(r.name);
        // Callbacks are reset per row, so the rows without callbacks run with none registered.
        ravu_ipc_mqt_reset_cbs();
        if (r.callbacks) {
            ravu_ipc_mqt_cloud_storage_order_cb(
                [](const CHAR_T* a, const CHAR_T* m) { cam("order " + str(a) + " " + str(m)); });
            ravu_ipc_mqt_cloud_ai_cb(
                [](const CHAR_T* a, const CHAR_T* m) { cam("ai " + str(a) + " " + str(m)); });
            ravu_ipc_mqt_cloud_storage_event_cb([](const CHAR_T* a, INT_T d, const CHAR_T* e) {
                cam("event " + str(a) + " " + std::to_string(d) + " " + str(e));
            });
            ravu_ipc_mqt_doorbell_status_cb(
                [](const CHAR_T* e, const CHAR_T* d) { cam("doorbell " + str(e) + " " + str(d)); });
            ravu_ipc_mqt_EchoShowCb([](const CHAR_T* u) { cam("echo " + str(u)); });
            ravu_ipc_mqt_ChromeCastCb([](const CHAR_T* u) { cam("cast " + str(u)); });
            ravu_ipc_mqt_local_ai_cb([](const CHAR_T* a, CHAR_T* t) {
                cam("local " + str(a) + " " + str(t));
                cJSON_free(t); // the callee owns the printed text
            });
            ravu_ipc_mqt_rtc_callback([](const CHAR_T* id, const CHAR_T* t, UINT_T n) -> INT_T {
                cam("rtc " + str(id) + " " + str(t) + " " + std::to_string(n));
                return 0;
            });
            ravu_ipc_moto_msg_callback([](cJSON* d) {
                char* t = cJSON_PrintUnformatted(d);
                cam("moto " + str(t));
                cJSON_free(t);
            });
        }
        g_cam.clear();
        cJSON* root = cJSON_Parse(doc(r.protocol, r.data).c_str());
        ASSERT_NE(nullptr, root);
        // In the RTC row, 13 is the length of the text {"sdp":"v=0"}.
        EXPECT_EQ(r.code, parsers.at(r.protocol)(root));
        cJSON_Delete(root);
        if (r.call.empty()) {
            // g_cam.front() is evaluated only when g_cam is not empty.
            EXPECT_TRUE(g_cam.empty()) << g_cam.front();
        } else {
            ASSERT_EQ(1u, g_cam.size());
            EXPECT_EQ(r.call, g_cam[0]);
        }
    }
    // Leaves no recorders registered for later tests.
    ravu_ipc_mqt_reset_cbs();
}

// ----------------------------------------------------------- module channel
std::vector<std::string> g_moto;

TEST(MqcModuleChannel, RegistrationAndRouting)
{
    Device dev;
    ASSERT_TRUE(dev.ok());
    // Starts from an empty module table and no camera callbacks.
    MotoMqttReset();
    ravu_ipc_mqt_reset_cbs();
    MOTO_MQTT_T* m = GetMotoMqttInstance();
    const ProcessMotoMsg wg1 = [](cJSON*) { g_moto.push_back("wg1"); };
    const ProcessMotoMsg wg2 = [](cJSON*) { g_moto.push_back("wg2"); };
    const ProcessMotoMsg rtc = [](cJSON*) { g_moto.push_back("webrtc"); };
    // A 16-character module name is already refused.
    EXPECT_EQ(OPRT_INVALID_PARM, m->RegistMotoMsgCb("0123456789abcdef", wg1)); // 16 characters
    EXPECT_EQ(OPRT_INVALID_PARM, m->RegistMotoMsgCb("wg", nullptr));
    EXPECT_EQ(OPRT_OK, m->RegistMotoMsgCb("webrtc", rtc));
    // Subscribing succeeds with one module registered.
    EXPECT_EQ(OPRT_OK, m->BookTopic());

    struct Route {
        std::string data;
        std::string got; // "" nothing
    };
    const std::vector<Route> routes = {
        {R"({"msg":{"mode":"wg"}})", ""}, // only "webrtc" registered
        {R"({"msg":{"mode":"webrtc"}})", "webrtc"},
        {R"({"header":{}})", ""},
        {R"({"msg":{}})", ""},
        {R"({"msg":{"mode":5}})", ""},
    };
    // The parser returns 0 whether or not a module took the message. The lambda gives back the
    // first recorded name, or an empty string.
    auto route = [](const std::string& data) {
        g_moto.clear();
        cJSON* root = cJSON_Parse(doc(312, data).c_str());
        EXPECT_EQ(0, ravu_ipc_moto_msg_parse(root));
        cJSON_Delete(root);
        return g_moto.empty() ? std::string() : g_moto[0];
    };
    for (const Route& r : routes) {
        EXPECT_EQ(r.got, route(r.data)) << r.data;
    }
    // Messages that reach no module are logged.
    EXPECT_NE(std::string::npos, mqctest::log_text().find("no module recv the msg"));

    EXPECT_EQ(OPRT_OK, m->RegistMotoMsgCb("wg", wg1));
    // A second callback for "wg" leaves wg1 in place.
    EXPECT_EQ(OPRT_OK, m->RegistMotoMsgCb("wg", wg2)); // keeps the first
    // With "webrtc" and "wg" registered, a third name is refused.
    EXPECT_EQ(OPRT_COM_ERROR, m->RegistMotoMsgCb("third", wg2));
    EXPECT_EQ("wg1", route(R"({"msg":{"mode":"wg"}})"));
    // Modes must match in full, so "wgx" does not reach "wg".
    EXPECT_EQ("", route(R"({"msg":{"mode":"wgx"}})"));
    // A 17-character module name is refused on publish as well.
    EXPECT_EQ(OPRT_INVALID_PARM, m->PublishMqttMsg("0123456789abcdefg", 312, "{}")); // 17 characters
    // Resets both tables so that later tests see no modules.
    MotoMqttReset();
    ravu_ipc_mqt_reset_cbs();
}

// -------------------------------------------------------------- flow record
TEST(MqcMediaRecord, LayoutAndLimits)
{
    // len is the body data length, code is the expected result, and fr_len is the expected
    // encrypted-part length.
    struct Row {
        UINT_T len;
        OPERATE_RET code;
        UINT_T fr_len;
    };
    const BYTE_T key[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    // 65600 bytes cover the longest accepted body of 65506 bytes.
    std::vector<BYTE_T> data(65600, 0x5A);
    // The rows fit fr_len being len + 14 rounded up to a multiple of 16. For example, 3 + 14 = 17
    // gives 32, and 65506 + 14 = 65520. For 65507 the result, 65536, is refused.
    for (const Row& r : {Row{2, OPRT_OK, 16}, Row{3, OPRT_OK, 32}, Row{0, OPRT_OK, 16}, Row{19, OPRT_OK, 48},
                         Row{65506, OPRT_OK, 65520}, Row{65507, OPRT_INVALID_PARM, 0}}) {
        SCOPED_TRACE(r.len);
        std::vector<BYTE_T> out(70000);
        const FLOW_BODY_ST body{0x1234, 0x5678ABCD, 2, 0x01020304, static_cast<USHORT_T>(r.len), data.data()};
        UINT_T out_len = 0;
        ASSERT_EQ(r.code,
                  flow_record_build(&body, key, out.data(), static_cast<UINT_T>(out.size()), &out_len));
        if (r.code != OPRT_OK) {
            // Layout checks apply only to built records.
            continue;
        }
        // The record is the encrypted part plus 12 bytes: 8 in front of it and a 4-byte CRC behind
        // it.
        EXPECT_EQ(r.fr_len + 12, out_len);
        EXPECT_EQ(0x55, out[0]);
        EXPECT_EQ(0xAA, out[1]);
        // Bytes 6 and 7 hold the encrypted-part length, big-endian.
        EXPECT_EQ(r.fr_len, static_cast<UINT_T>(out[6] << 8 | out[7]));
        const UINT_T crc = static_cast<UINT_T>(out[8 + r.fr_len] << 24 | out[9 + r.fr_len] << 16 |
                                               out[10 + r.fr_len] << 8 | out[11 + r.fr_len]);
        // The trailing CRC, big-endian, covers the header and the encrypted part.
        EXPECT_EQ(hash_crc32i_total(out.data(), static_cast<USHORT_T>(8 + r.fr_len)), crc);
    }
    std::vector<BYTE_T> small(27);
    const FLOW_BODY_ST body{1, 2, 3, 4, 2, data.data()};
    UINT_T out_len = 0;
    // A 2-byte body needs 16 + 12 = 28 bytes, so a 27-byte buffer is refused.
    EXPECT_EQ(OPRT_INVALID_PARM, flow_record_build(&body, key, small.data(), 27, &out_len)); // needs 28
}

} // namespace
