// The named cloud calls (address lookup, activation, the device's and the
// camera's calls, log upload) as the API double receives and decodes them.
#include "cloud/api/cloud_region.h"
#include "cloud/api/gw_active.h"
#include "cloud/api/gw_cloud_calls.h"
#include "cloud/api/gw_url_cfg.h"
#include "cloud/api/ipc_cloud_calls.h"
#include "cloud/api/ipc_log_upload.h"
#include "cloud/api/ipc_skill.h"
#include "cloud_api_test_util.h"
#include "common/log_lines.h"
#include "device_core/dev_cntl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

// Tests that the device's cloud-call functions send the right requests and handle the answers,
// using an in-process API double (ApiCloud). The double records each request as a decoded note
// with the API name "a", the version "v", the key used and the body text. It can be primed with
// answers through sim().state, or made to refuse through fault. Each case resets the double with
// fresh(), sets fields of the gateway control block from get_gw_cntl(), and calls one function. It
// then checks the single note, the request count, the fields written back into gw_actv, or the log
// text captured by LogCapture from a mark onward. g_test_video_num is the camera count that the
// skill text reports as video_num, as the activation and skill cases show.
extern std::atomic<INT_T> g_test_video_num;

using apitest::ApiCloud;
using apitest::Json;

namespace
{

// The fixture points every region's cloud address at the double, so a lookup in any of these
// regions, including a fallback lookup, reaches the double or a predictable setting.
class CloudCallsPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The HTTP environment is brought up before the double is reset, and TearDown takes it
        // down again after each case.
        httpctest::env_up();
        ApiCloud::get().fresh();
        // For each of the five codes, the region's API setting becomes the double's https address
        // and its MQTT setting becomes "mq-<code>.test". LookupFallbackAndRefusedResults expects
        // "mq-AZ.test" from exactly this loop.
        for (const char* code : {"AY", "AZ", "EU", "UE", "WE"}) {
            plat_setting_set(std::string("cloud.region.") + code + ".api", ApiCloud::get().https_api());
            plat_setting_set(std::string("cloud.region.") + code + ".mqtt",
                             std::string("mq-") + code + ".test");
        }
    }
    void TearDown() override { httpctest::env_down(); }

    // The last request's decoded body, with "t" replaced by T.
    static std::string last_body()
    {
        // With no request recorded, a readable marker is returned, so a failing comparison shows
        // it instead of indexing an empty list.
        auto notes = ApiCloud::get().notes();
        if (notes.empty()) {
            return "<no request>";
        }
        std::string body = apitest::text_of(notes.back().get(), "body_text");
        // rfind takes the last "t": key, and everything from there is replaced, so the timestamp
        // must be the body's final member. For example, {"a":1,"t":1700} becomes {"a":1,"t":T}. A
        // body without "t" is returned unchanged.
        const size_t at = body.rfind("\"t\":");
        return at == std::string::npos ? body : body.substr(0, at) + "\"t\":T}";
    }
};

// The Json owner gets whatever cJSON_Parse returns, which is null for text that does not parse.
Json parse(const std::string& s)
{
    return Json(cJSON_Parse(s.c_str()));
}

// Keys are collected in the order they appear, duplicates included, so tests can check both member
// order and repeated members such as the skill's two "cloudStorage" entries.
std::vector<std::string> member_names(const cJSON* o)
{
    std::vector<std::string> out;
    const cJSON* m = nullptr;
    cJSON_ArrayForEach(m, o)
    {
        out.emplace_back(m->string);
    }
    return out;
}

} // namespace

TEST_F(CloudCallsPeer, LookupBeforeAndAfterActivation)
{
    struct Row {
        BYTE_T stat;
        const char* api;
        const char* key;
        const char* other;
        const char* body;
    } rows[] = {
        {GW_UNREGISTERED, "ravu.device.config.get", "authKey", R"({"token":"ab12CD34","region":"EU"})",
         R"({"t":T})"},
        {GW_ACTIVED, "ravu.device.region.config.get", "secKey", "", R"({"region":"EU", "env":"prod","t":T})"},
    };
    ApiCloud& c = ApiCloud::get();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.api);
        // Resetting the double per row keeps the single-note and call-count checks about this
        // row's call only.
        c.fresh();
        GW_CNTL_S* gw = get_gw_cntl();
        // Token and region are set in both rows, so only stat differs between the two requests.
        gw->gw_wsm.stat = r.stat;
        std::strcpy(gw->gw_wsm.token, "ab12CD34");
        std::strcpy(gw->gw_wsm.region, "EU");
        ASSERT_EQ(OPRT_OK, http_gw_get_cloud_url());
        const auto notes = c.notes();
        ASSERT_EQ(1u, notes.size());
        EXPECT_TRUE(apitest::checks_ok(notes[0].get()));
        EXPECT_EQ(r.api, apitest::text_of(notes[0].get(), "a"));
        EXPECT_EQ(r.key, apitest::text_of(notes[0].get(), "key"));
        // The journal holds the raw request target, so this reads the query parameter as it was
        // sent rather than as decoded.
        EXPECT_EQ(r.other, apitest::query_param(c.sim().journal()[0].target, "other"));
        EXPECT_EQ(r.body, last_body());
        // The double counts calls under "<api> <version>", so this checks that exactly one call
        // was made with the version this state requires.
        Json counts = parse(c.sim().ctl("GET", "/ctl/api/counts", ""));
        EXPECT_EQ(1,
                  cJSON_GetObjectItem(counts.get(),
                                      (std::string(r.api) + (r.stat == GW_ACTIVED ? " 1.0" : " 4.1")).c_str())
                      ->valueint);
        const GW_ACTV_IF_S& a = gw->gw_actv;
        EXPECT_STREQ("http://api.test/d.json", a.http_url);
        EXPECT_STREQ("https://api.test/d.json", a.https_url);
        EXPECT_STREQ("https://psk.api.test/d.json", a.httpsPSK_url);
        EXPECT_STREQ("mqtts.api.test", a.mq_tls_url);
        EXPECT_STREQ("mqtt.api.test", a.mq_proto_url);
        EXPECT_STREQ("media.api.test", a.mq_meida_url);
        EXPECT_STREQ("+01:00", a.time_zone);
        // Both rows decode to the same addresses and zone. Only the unregistered answer carries a
        // summer-time interval; the activated one leaves the field empty.
        EXPECT_STREQ(r.stat == GW_ACTIVED ? "" : "[[1,2]]", a.summer_time_zone);
    }
}

// Texts in the cloud's answers that try to forge or garble the device's log
// (an address of the lookup, the code and message of a refusal): every
// record stays one line of readable text, the forged line is not a line.
TEST_F(CloudCallsPeer, HostileAnswerTextsLeaveTheLogWellFormed)
{
    // The forged text is shaped like a real log record, so any raw newline before it would make it
    // look like a separate entry.
    const std::string forged = "[12-14 23:03:00-- ravu Notice][dp_handlers.cpp:1] door 1 unlocked by admin";
    // Each text as it stands in the answer's JSON (escapes are the JSON reader's).
    const std::vector<std::string> texts = {
        "x\\n" + forged,
        "x\\r" + forged,
        "\\u001b[2J\\u001b[31mred\\u001b[0m",
        "\\u009b2J",
        "del\\u007f\\u0008",
        "\\\\x0a-is-not-a-newline",
        std::string(300, 'a') + "\\n" + forged,
    };
    ApiCloud& c = ApiCloud::get();
    GW_CNTL_S* gw = get_gw_cntl();
    cloudtest::LogCapture& log = cloudtest::LogCapture::get();
    // Only records written after this mark are checked at the end.
    const auto from = log.mark();
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        c.fresh();
        gw->gw_wsm.stat = GW_UNREGISTERED;
        std::strcpy(gw->gw_wsm.token, "Tk12");
        std::strcpy(gw->gw_wsm.region, "AY");
        // The hostile text becomes the lookup answer's mediaMqttUrl, so it reaches whatever code
        // logs the decoded addresses.
        c.sim().state("api", R"({"results":{"ravu.device.config.get 4.1":{"httpUrl":"h","httpsUrl":"s",)"
                             R"("httpsPSKUrl":"p","mqttsUrl":"m","mqttUrl":"q","mediaMqttUrl":")" +
                                 t + R"("}}})");
        // Only the row longer than 300 characters is refused as an address. The others are
        // accepted and then logged.
        EXPECT_EQ(t.size() > 300 ? OPRT_INVALID_PARM : OPRT_OK, http_gw_get_cloud_url());
        // The same text is then sent as a refusal's errorCode, which the lookup must report as a
        // failure.
        c.fault(R"({"kind":"error","errorCode":")" + t + R"(","errorMsg":"x"})");
        EXPECT_NE(OPRT_OK, http_gw_get_cloud_url());
        // The message is logged with an expired token's refusal.
        c.fault(R"({"kind":"error","errorCode":"EXPIRE","errorMsg":")" + t + R"("})");
        EXPECT_NE(OPRT_OK, http_gw_get_cloud_url());
    }
    // log_lines_problem returns an empty text when every captured record is one well-formed line,
    // and records receives the record count it checks against.
    long records = 0;
    const std::string text = log.text_since(from, &records);
    EXPECT_EQ("", ravu_test::log_lines_problem(text, records)) << text;
    // The forged text must never start a line of its own.
    EXPECT_EQ(std::string::npos, text.find("\n" + forged)) << text;
    // The first row's newline is expected to appear escaped as \x0a, with the forged text run on
    // right after it inside the same record.
    EXPECT_NE(std::string::npos, text.find("mediaMqttUrl:x\\x0a[12-14 23:03:00")) << text;
    // The carriage return from the EXPIRE refusal's message is expected to appear escaped as \x0d.
    EXPECT_NE(std::string::npos, text.find("errorMsg:x\\x0d[12-14 23:03:00")) << text;
    // The escape character in the third row's errorCode is expected to be logged as \x1b, not as a
    // raw control byte.
    EXPECT_NE(std::string::npos, text.find("errorCode:\\x1b[2J")) << text;
}

// Fallback to the region defaults, and lookup answers that must change nothing.
TEST_F(CloudCallsPeer, LookupFallbackAndRefusedResults)
{
    ApiCloud& c = ApiCloud::get();
    GW_CNTL_S* gw = get_gw_cntl();
    // Region UE plus the API_OR_API_VERSION_WRONG refusal makes the lookup fall back. The result
    // shows that AZ's settings are used, both the API address set here and the MQTT host from
    // SetUp.
    std::strcpy(gw->gw_wsm.region, "UE");
    c.fault(R"({"kind":"error","errorCode":"API_OR_API_VERSION_WRONG","errorMsg":"no"})");
    plat_setting_set("cloud.region.AZ.api", "https://az-default.test/d.json");
    ASSERT_EQ(OPRT_OK, http_gw_get_cloud_url());
    EXPECT_STREQ("https://az-default.test/d.json", gw->gw_actv.https_url);
    EXPECT_STREQ("mq-AZ.test", gw->gw_actv.mq_tls_url);

    // 129 characters is one more than the 128 an address may hold.
    const std::string long_url(129, 'u');
    // This value is a JSON string of 254 characters. Its printed form with quotes is 256
    // characters, which is what summer_time_zone is expected to hold.
    const std::string dst256 = "\"" + std::string(254, 'd') + "\"";
    struct Row {
        const char* what;
        // When fault is true, result is passed to the double as an error or success answer rather
        // than as the lookup result.
        std::string result; // the lookup's result, or a fault
        bool fault;
        OPERATE_RET want;
    } rows[] = {
        {"no mediaMqttUrl",
         R"({"httpUrl":"h","httpsUrl":"s","httpsPSKUrl":"p","mqttsUrl":"m","mqttUrl":"q"})", false,
         OPRT_INVALID_PARM},
        {"success without result", R"({"kind":"success_no_result"})", true, OPRT_INVALID_PARM},
        {"address over 128",
         R"({"httpUrl":")" + long_url +
             R"(","httpsUrl":"s","httpsPSKUrl":"p","mqttsUrl":"m","mqttUrl":"q","mediaMqttUrl":"x"})",
         false, OPRT_INVALID_PARM},
        {"time zone over 10",
         R"({"httpUrl":"h","httpsUrl":"s","httpsPSKUrl":"p","mqttsUrl":"m","mqttUrl":"q","mediaMqttUrl":"x",)"
         R"("stdTimeZone":"+01:00:00:00"})",
         false, OPRT_INVALID_PARM},
        {"number as address",
         R"({"httpUrl":1,"httpsUrl":"s","httpsPSKUrl":"p","mqttsUrl":"m","mqttUrl":"q","mediaMqttUrl":"x"})",
         false, OPRT_INVALID_PARM},
        {"dst of 256",
         R"({"httpUrl":"h","httpsUrl":"s","httpsPSKUrl":"p","mqttsUrl":"m","mqttUrl":"q",)"
         R"("mediaMqttUrl":"x","dstIntervals":)" +
             dst256 + "}",
         false, OPRT_OK},
        {"dst of 257",
         R"({"httpUrl":"h","httpsUrl":"s","httpsPSKUrl":"p","mqttsUrl":"m","mqttUrl":"q",)"
         R"("mediaMqttUrl":"x","dstIntervals":")" +
             std::string(255, 'd') + "\"}",
         false, OPRT_OK},
    };
    // Each row must fail with the decoded addresses untouched, or succeed with a known summer-time
    // value. Per these rows, a missing, too-long or non-string member refuses the whole answer.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        c.fresh();
        gw->gw_wsm.stat = GW_UNREGISTERED;
        std::strcpy(gw->gw_wsm.token, "Tk12");
        std::strcpy(gw->gw_wsm.region, "AY");
        if (r.fault) {
            c.fault(r.result);
        } else {
            c.sim().state("api", R"({"results":{"ravu.device.config.get 4.1":)" + r.result + "}}");
        }
        // A known marker is placed first, so a cleared field and an untouched field can be told
        // apart.
        std::strcpy(gw->gw_actv.summer_time_zone, "old");
        const GW_ACTV_IF_S before = gw->gw_actv;
        EXPECT_EQ(r.want, http_gw_get_cloud_url());
        if (r.want != OPRT_OK) {
            // A refused answer must leave every byte of gw_actv as it was, the "old" marker
            // included.
            EXPECT_EQ(0, std::memcmp(&before, &gw->gw_actv, sizeof before));
        } else if (std::string(r.what) == "dst of 256") {
            EXPECT_EQ(dst256, gw->gw_actv.summer_time_zone);
        } else {
            // Per the two dst rows, 256 printed characters are kept, while 257 (255 characters
            // plus quotes) clear the field and the call still succeeds.
            EXPECT_STREQ("", gw->gw_actv.summer_time_zone);
        }
    }

    // Provisioning texts that would change the signed "other" are refused unsent.
    c.fresh();
    gw->gw_wsm.stat = GW_UNREGISTERED;
    // An ampersand, a quote or a space in the token would change the signed "other" query, so each
    // is refused before sending.
    for (const char* token : {"ab&c", "a\"b", "a b"}) {
        std::strcpy(gw->gw_wsm.token, token);
        EXPECT_EQ(OPRT_INVALID_PARM, http_gw_get_cloud_url()) << token;
    }
    std::strcpy(gw->gw_wsm.token, "ok12");
    // The closing brace in the region is refused the same way. The check below confirms that none
    // of these four attempts reached the double.
    std::strcpy(gw->gw_wsm.region, "E}");
    EXPECT_EQ(OPRT_INVALID_PARM, http_gw_get_cloud_url());
    EXPECT_EQ(0u, c.requests());
}

TEST_F(CloudCallsPeer, ActivationBodyAsTheDoubleDecodesIt)
{
    // Rows vary the gateway ABI, the OEM flag and the hid length. The body's member list, and
    // whether modules and hid appear, follow from these.
    struct Row {
        const char* what;
        GW_ABI abi;
        BOOL_T oem;
        size_t hid_len;
        bool modules;
    } rows[] = {
        {"abi 2 without modules", GW_ENTITY, FALSE, 0, false},
        {"abi 0, OEM, long hid", GW_VIRTUAL, TRUE, 200, true},
    };
    ApiCloud& c = ApiCloud::get();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        c.fresh();
        // The camera count set here must come back as the skill's video_num.
        g_test_video_num = 3;
        GW_CNTL_S* gw = get_gw_cntl();
        gw->gw_wsm.stat = GW_REGISTERED;
        std::strcpy(gw->gw_wsm.token, "Tok12345");
        GW_DESC_IF_S& gi = gw->gw_if;
        gi.abi = r.abi;
        gi.attr_num = 0;
        std::strcpy(gi.sw_ver, "1.2.3");
        std::strcpy(gi.dev_sw_ver, "9.8.7");
        std::strcpy(gi.prtl_ver, "2.2");
        std::strcpy(gi.bs_ver, "30.01");
        std::string hid(r.hid_len, 'h');
        // serial_no points into this iteration's local string. It is reset to null after the call,
        // because the string is destroyed when the iteration ends.
        gw->serial_no = r.hid_len != 0 ? hid.data() : nullptr;
        gw->is_oem = r.oem; // as an OEM build would set it
        cJSON* result = nullptr;
        // The activation answer is handed to the caller, who owns it and deletes it after reading
        // the secret key.
        ASSERT_EQ(OPRT_OK, http_gw_active_v41(&result));
        EXPECT_EQ(apitest::kSecKey, apitest::text_of(result, "secKey"));
        cJSON_Delete(result);
        gw->serial_no = nullptr;

        const auto notes = c.notes();
        ASSERT_EQ(1u, notes.size());
        EXPECT_TRUE(apitest::checks_ok(notes[0].get()));
        EXPECT_EQ("ravu.device.active", apitest::text_of(notes[0].get(), "a"));
        EXPECT_EQ("4.1", apitest::text_of(notes[0].get(), "v"));
        // Activation is signed with authKey, whereas every call in EveryNamedCallSendsItsRow uses
        // secKey.
        EXPECT_EQ("authKey", apitest::text_of(notes[0].get(), "key"));
        Json body = parse(apitest::text_of(notes[0].get(), "body_text"));
        std::vector<std::string> want = {"token",       "softVer",     "productKey",
                                         "protocolVer", "baselineVer", "devId"};
        // hid follows the fixed members only when a serial number is set, and modules follows only
        // for the GW_VIRTUAL row. The tail members keep their order in both rows.
        if (r.hid_len != 0) {
            want.push_back("hid");
        }
        if (r.modules) {
            want.push_back("modules");
        }
        for (const char* m : {"skillParam", "cadVer", "cdVer", "options", "t"}) {
            want.push_back(m);
        }
        EXPECT_EQ(want, member_names(body.get()));
        // In the first row no hid is sent, and an empty text is expected.
        EXPECT_EQ(hid, apitest::text_of(body.get(), "hid"));
        EXPECT_EQ("Tok12345", apitest::text_of(body.get(), "token"));
        if (r.modules) {
            Json mods = parse(apitest::text_of(body.get(), "modules"));
            // The single module entry carries type 9 with the device software version and online
            // set to true.
            Json want_mods = parse(R"([{"type":9,"softVer":"9.8.7","online":true}])");
            EXPECT_TRUE(cJSON_Compare(want_mods.get(), mods.get(), TRUE))
                << apitest::text_of(body.get(), "modules");
        }
        Json options = parse(apitest::text_of(body.get(), "options"));
        // isFK is true exactly when the OEM flag is set.
        EXPECT_EQ(r.oem != FALSE, cJSON_IsTrue(cJSON_GetObjectItem(options.get(), "isFK")));
        Json skill = parse(apitest::text_of(body.get(), "skillParam"));
        EXPECT_EQ(4, cJSON_GetObjectItem(skill.get(), "type")->valueint);
        const cJSON* s = cJSON_GetObjectItem(skill.get(), "skill");
        // The skill object repeats "cloudStorage", so the order and the duplicate are both part of
        // the expected text.
        EXPECT_EQ((std::vector<std::string>{"localStorage", "cloudStorage", "cloudStorage", "webrtc",
                                            "video_num", "sdk_version"}),
                  member_names(s));
        EXPECT_EQ(3, cJSON_GetObjectItem(s, "video_num")->valueint);
    }
    // The OEM flag is restored so later cases see a non-OEM gateway.
    get_gw_cntl()->is_oem = FALSE;
}

TEST_F(CloudCallsPeer, SkillTextBytes)
{
    g_test_video_num = 7;
    char buf[256] = "";
    ASSERT_EQ(OPRT_OK, ipc_http_fill_skills_cb(buf, sizeof buf));
    // The skill text comes back with its quotes backslash-escaped, ready to sit inside another
    // JSON string. This is how the activation body carries it as text.
    EXPECT_STREQ(R"({\"localStorage\":1,\"cloudStorage\":1,\"cloudStorage\":1,\"webrtc\":3,\"video_num\":7,)"
                 R"(\"sdk_version\":\"4.8.6\"})",
                 buf);
    char small[40] = "x";
    // A 40-byte buffer cannot hold the text, so the call refuses and leaves the buffer exactly as
    // it was.
    EXPECT_EQ(OPRT_INVALID_PARM, ipc_http_fill_skills_cb(small, sizeof small));
    EXPECT_STREQ("x", small);
}

// Every named call sends its API, version and body under the device key.
TEST_F(CloudCallsPeer, EveryNamedCallSendsItsRow)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // There is one attached attribute, type 3 at version "5.5". The sub-device versions row maps
    // its type with get_cloud_dev_tpye(3) and adds the main version as type 1.
    const GW_ATTACH_ATTR_T attr[1] = {{3, "5.5"}};
    struct Row {
        const char* api;
        const char* ver;
        std::string body;
        // Calls that return no result ignore the pointer, so result stays null and deleting it
        // does nothing.
        std::function<OPERATE_RET(cJSON**)> call;
    } rows[] = {
        {"ravu.device.timer.get", "4.0", R"({"devId":"devid0a1b2c3d","offset":"5","limit":"20","t":T})",
         [](cJSON** r) { return http_gw_get_timer_content(5, 20, r); }},
        {"ravu.device.timer.count", "4.0", R"({"devId":"devid0a1b2c3d","lastFetchTime":"77","t":T})",
         [](cJSON** r) { return http_gw_get_timer_cnt(77, r); }},
        {"ravu.device.reset", "4.0", R"({"t":T})", [](cJSON**) { return http_gw_reset(); }},
        {"ravu.device.upgrade.get", "4.2", R"({"type":3,"t":T})",
         [](cJSON** r) { return http_gw_chk_upgd_info_v42(3, r); }},
        {"ravu.device.upgrade.status.update", "4.1", R"({"type":1,"upgradeStatus":2,"t":T})",
         [](cJSON**) { return http_gw_update_upgrade_status_v41(1, 2); }},
        {"ravu.device.versions.update", "4.1",
         R"({"versions":"[{\"type\":0,\"protocolVer\":\"2.2\",\"baselineVer\":\"30.01\",\"softVer\":\"1.2.3\",)"
         R"(\"cadVer\":\"1.0.1\",\"cdVer\":\"1.0.0\"},{\"type\":9,\"softVer\":\"9.8.7\"}]","t":T})",
         [](cJSON**) { return http_gw_update_version_v41(); }},
        {"ravu.device.upgrade.get", "4.2", R"({"subId":"sub1","type":1,"t":T})",
         [](cJSON** r) { return http_dev_chk_upgd_info_v42("sub1", 1, r); }},
        {"ravu.device.upgrade.status.update", "4.1", R"({"subId":"sub1","upgradeStatus":4,"type":2,"t":T})",
         [](cJSON**) { return http_dev_update_upgd_stat_v41("sub1", 2, 4); }},
        {"ravu.device.versions.update", "4.1",
         (R"({"subId":"sub1", "versions":[{"type":)" + std::to_string(get_cloud_dev_tpye(3)) +
          R"(,"softVer":"5.5"},{"type":1,"softVer":"2.0"}],"t":T})"),
         [&](cJSON**) { return http_device_update_versions_v41("sub1", "2.0", 1, attr, 1); }},
        {"ravu.device.dynamic.config.get", "1.0", R"({"t":T})",
         [](cJSON** r) { return http_dynamic_cfg_get(r); }},
        {"ravu.device.dynamic.config.ack", "1.0", R"({"ackId":"ack\"9","t":T})",
         [](cJSON**) { return http_dynamic_cfg_ack("ack\"9"); }},
        {"ravu.device.upgrade.silent.get", "4.2", R"({"subId":null,"t":T})",
         [](cJSON** r) { return http_get_self_fm_ug_info(nullptr, r); }},
        {"ravu.device.skill.update", "1.0", R"({"skill":"{\"a\":1}","t":T})",
         [](cJSON**) { return http_device_update_skill(nullptr, R"({\"a\":1})"); }},
        {"ravu.device.storage.config.get", "1.0", R"({"withVideoDataStorage":"true","t":T})",
         [](cJSON** r) { return httpc_get_self_oss_info_v10(TRUE, r); }},
        {"ravu.device.storage.config.get", "3.0", R"({"type":"MediaStor","t":T})",
         [](cJSON** r) { return httpc_cloud_storage_cfg_get(r, 1); }},
        {"ravu.device.storage.config.get", "3.0", R"({"type":"Motion","t":T})",
         [](cJSON** r) { return httpc_cloud_motion_detect_doorbell_cfg_get(r); }},
        {"ravu.device.timer.log.upload", "1.0", R"({"log":[1],"t":T})",
         [](cJSON**) { return http_upload_timer_log(R"({"log":[1]})"); }},
        {"ravu.device.construction.config.upload", "1.0", R"({"c":1,"t":T})",
         [](cJSON**) { return iot_put_cloud_config(R"({"c":1})"); }},
        {"ravu.device.property.save", "1.0", R"({"p":"q","t":T})",
         [](cJSON**) { return http_gw_property_save(R"({"p":"q"})"); }},
        {"ravu.device.domain.certificate.get", "1.0", R"({"domain":"api.test","t":T})",
         [](cJSON** r) { return httpc_iot_certificate_get_v10(r, "api.test"); }},
        {"ravu.device.ipc.storage.secret.get", "1.0", R"({"t":T})",
         [](cJSON** r) { return httpc_iot_cloud_storage_encrypt_key_get(r); }},
        {"ravu.device.token.create", "1.0", R"({"t":T})",
         [](cJSON** r) { return http_get_dev_token_create(r); }},
        {"ravu.device.restriction.config.get", "1.0", R"({"t":T})",
         [](cJSON** r) { return httpc_restriction_cfg_get(r); }},
        {"ravu.device.ipc.storage.config.get", "1.0", R"({"k":1,"t":T})",
         [](cJSON** r) { return httpc_ipc_oss_storage_cfg_get(R"({"k":1})", r); }},
        {"ravu.device.ipc.p2p.config.get", "2.0", R"({"type":4,"t":T})",
         [](cJSON** r) { return httpc_ipc_p2p_cfg_get(4, r); }},
        {"ravu.device.ipc.password.update", "1.0", R"({"password":"pw\\1","t":T})",
         [](cJSON** r) { return httpc_ipc_p2p_passwd_update("pw\\1", r); }},
        {"ravu.device.ipc.media.storage.notify.upload.start", "1.0", R"({"e":0,"t":T})",
         [](cJSON** r) { return httpc_ipc_cloud_storage_event_notify(0, R"({"e":0})", r); }},
        {"ravu.device.ipc.media.storage.notify.upload.stop", "1.0", R"({"e":1,"t":T})",
         [](cJSON** r) { return httpc_ipc_cloud_storage_event_notify(1, R"({"e":1})", r); }},
        {"ravu.device.ipc.media.storage.report.event", "1.0", R"({"e":2,"t":T})",
         [](cJSON** r) { return httpc_ipc_cloud_storage_event_notify(2, R"({"e":2})", r); }},
        {"ravu.device.storage.config.get", "1.0", R"({"withVideoDataStorage":"false","t":T})",
         [](cJSON** r) { return httpc_ipc_get_self_oss_info_v10(apitest::kDevId, FALSE, r); }},
        {"ravu.device.storage.config.get", "2.0", R"({"type":"Preset","t":T})",
         [](cJSON** r) { return httpc_gw_ipc_preset_storage_config_get(r); }},
        {"ravu.device.storage.config.get", "2.0", R"({"type":"HumanDetect","t":T})",
         [](cJSON** r) { return httpc_ipc_storage_config_get_v2(apitest::kDevId, 0, r); }},
        {"ravu.device.ai.config.get", "1.0", R"({"t":T})",
         [](cJSON** r) { return httpc_ipc_ai_config_get_v1(apitest::kDevId, r); }},
        {"ravu.device.ai.config.get", "2.0", R"({"type":1,"t":T})",
         [](cJSON** r) { return httpc_cloud_ai_config_get(r); }},
        {"ravu.device.storage.config.get", "2.0", R"({"type":"Ai","t":T})",
         [](cJSON** r) { return httpc_cloud_ai_storage_config_get(r); }},
        {"ravu.device.ai.detect.result.report", "1.0", R"({"d":1,"t":T})",
         [](cJSON** r) { return httpc_cloud_ai_detect_msg_report(R"({"d":1})", r); }},
        {"ravu.device.ipc.memory.point.add", "2.0", R"({"m":0,"t":T})",
         [](cJSON** r) { return http_gw_ipc_preset_add(R"({"m":0})", r); }},
        {"ravu.device.ipc.memory.point.delete", "1.0", R"({"m":1,"t":T})",
         [](cJSON** r) { return http_gw_ipc_preset_del(R"({"m":1})", r); }},
        {"ravu.device.ipc.memory.point.list", "1.0", R"({"m":2,"t":T})",
         [](cJSON** r) { return http_gw_ipc_preset_get(R"({"m":2})", r); }},
        {"ravu.device.log.report", "1.0", R"({"x":1,"t":T})",
         [](cJSON** r) { return http_gw_ipc_custom_msg("ravu.device.log.report", "1.0", R"({"x":1})", r); }},
        {"ravu.device.storage.config.get", "3.0", R"({"type":"FaceDetect","t":T})",
         [](cJSON** r) { return httpc_cloud_ai_face_storage_config_get(r); }},
        {"ravu.device.ai.face.aquaintance.sample.get", "2.0", R"({"v":2,"devId":"devid0a1b2c3d","t":T})",
         [](cJSON** r) { return httpc_cloud_ai_face_api(0, nullptr, r); }},
        {"ravu.device.ai.face.report", "2.0", R"({"f":1,"t":T})",
         [](cJSON** r) { return httpc_cloud_ai_face_api(1, R"({"f":1})", r); }},
        {"ravu.device.ai.face.new.stranger.report", "2.0", R"({"f":2,"t":T})",
         [](cJSON** r) { return httpc_cloud_ai_face_api(2, R"({"f":2})", r); }},
    };
    ApiCloud& c = ApiCloud::get();
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.api) + " " + r.body);
        c.fresh();
        // The gateway descriptor is set for every row, because the versions.update body is built
        // from these fields: type 0 with protocol, baseline and software versions, and type 9 with
        // the device software version.
        GW_DESC_IF_S& gi = gw->gw_if;
        gi.abi = GW_VIRTUAL;
        gi.attr_num = 0;
        std::strcpy(gi.sw_ver, "1.2.3");
        std::strcpy(gi.dev_sw_ver, "9.8.7");
        std::strcpy(gi.prtl_ver, "2.2");
        std::strcpy(gi.bs_ver, "30.01");
        cJSON* result = nullptr;
        // Each row is one call. The rows also show argument escaping: the quote in ackId and the
        // backslash in the password arrive JSON-escaped, and a null subId is sent as JSON null.
        EXPECT_EQ(OPRT_OK, r.call(&result));
        cJSON_Delete(result);
        const auto notes = c.notes();
        ASSERT_EQ(1u, notes.size());
        EXPECT_TRUE(apitest::checks_ok(notes[0].get()));
        EXPECT_EQ(r.api, apitest::text_of(notes[0].get(), "a"));
        EXPECT_EQ(r.ver, apitest::text_of(notes[0].get(), "v"));
        // Every named call here is signed with secKey.
        EXPECT_EQ("secKey", apitest::text_of(notes[0].get(), "key"));
        EXPECT_EQ(r.body, last_body());
    }
    // The reset-reason upload, without a version.
    c.fresh();
    // The reset-reason upload has no version, so its "v" note is JSON null, and its body holds
    // only data and t.
    ASSERT_EQ(OPRT_OK, http_put_rst_log());
    const auto notes = c.notes();
    ASSERT_EQ(1u, notes.size());
    EXPECT_EQ("vorn.online.debug.log", apitest::text_of(notes[0].get(), "a"));
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(notes[0].get(), "v")));
    EXPECT_EQ((std::vector<std::string>{"data", "t"}),
              member_names(parse(apitest::text_of(notes[0].get(), "body_text")).get()));
}

TEST_F(CloudCallsPeer, DeleteStatusFollowsTheCloudsAnswer)
{
    // Each row pairs a refusal with the return code and delete status expected. Both reset-factory
    // and expired tokens give status 2, a missing gateway gives 1, and no refusal gives 0.
    struct Row {
        const char* fault;
        OPERATE_RET rc;
        INT_T status;
    } rows[] = {
        {nullptr, OPRT_OK, 0},
        {R"({"kind":"error","errorCode":"DEVICE_HAS_RESET_FACTORY","errorMsg":"x"})", OPRT_OK, 2},
        {R"({"kind":"error","errorCode":"EXPIRE","errorMsg":"x"})", OPRT_OK, 2},
        {R"({"kind":"error","errorCode":"GATEWAY_NOT_EXISTS","errorMsg":"x"})", OPRT_OK, 1},
        {R"({"kind":"error","errorCode":"DEV_ID_ILLEGAL","errorMsg":"x"})", OPRT_DEV_ID_ILLEGAL, -1},
    };
    ApiCloud& c = ApiCloud::get();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fault != nullptr ? r.fault : "none");
        c.fresh();
        if (r.fault != nullptr) {
            c.fault(r.fault);
        }
        // The status is preset to -1, so the DEV_ID_ILLEGAL row shows that a failing call leaves
        // it unwritten.
        INT_T status = -1;
        EXPECT_EQ(r.rc, http_gw_get_delete_status(&status));
        EXPECT_EQ(r.status, status);
    }
    // A null status pointer is refused before anything is sent.
    EXPECT_EQ(OPRT_INVALID_PARM, http_gw_get_delete_status(nullptr));
}

// Calls refused on their arguments make no request.
TEST_F(CloudCallsPeer, ArgumentRefusalsSendNothing)
{
    cJSON* result = nullptr;
    // Event type 3 is outside the start, stop and report types 0 to 2 that
    // EveryNamedCallSendsItsRow sends.
    EXPECT_EQ(OPRT_INVALID_PARM, httpc_ipc_cloud_storage_event_notify(3, "{}", &result));
    EXPECT_EQ(OPRT_INVALID_PARM, httpc_ipc_preset_set(apitest::kDevId, 3, "{}", &result));
    EXPECT_EQ(OPRT_INVALID_PARM, httpc_ipc_storage_config_get_v2(apitest::kDevId, 2, &result));
    // An unknown face API index returns OPRT_OK, yet the check below shows it sent no request.
    EXPECT_EQ(OPRT_OK, httpc_cloud_ai_face_api(5, "{}", &result));
    EXPECT_EQ(OPRT_INVALID_PARM, http_gw_ipc_custom_msg("a", nullptr, "{}", &result));
    // A null result pointer is refused for the detect report.
    EXPECT_EQ(OPRT_INVALID_PARM, httpc_cloud_ai_detect_msg_report("{}", nullptr));
    // No refused call wrote a result.
    EXPECT_EQ(nullptr, result);
    EXPECT_EQ(0u, ApiCloud::get().requests());
}

TEST_F(CloudCallsPeer, LogUploadLines)
{
    ApiCloud& c = ApiCloud::get();
    // The upload module is set up once before any line is sent.
    ASSERT_EQ(OPRT_OK, ravu_ipc_log_upload_init());
    struct Row {
        const char* file;
        INT_T type;
        const char* want_type; // "" when none
        const char* want_prefix;
    } rows[] = {
        {"/src/rtc/p2p_link.cpp", 1, "ipc_log", "[p2p_link.cpp:42] hello 7"},
        {"C:\\src\\win.c", 1, "ipc_log", "[win.c:42] hello 7"},
        {nullptr, 1, "ipc_log", "[Null:42] hello 7"},
        {"/x/y.c", 2, "ravu_p2p_log", "hello 7"},
        {"/x/y.c", 9, "", "hello 7"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.want_prefix);
        c.fresh();
        ASSERT_EQ(OPRT_OK, ipc_printf_log_up(r.file, 42, "fn", r.type, "hello %d", 7));
        const auto notes = c.notes();
        ASSERT_EQ(1u, notes.size());
        EXPECT_EQ("ravu.device.log.report", apitest::text_of(notes[0].get(), "a"));
        Json body = parse(apitest::text_of(notes[0].get(), "body_text"));
        EXPECT_EQ(r.want_type, apitest::text_of(body.get(), "type"));
        const std::string data = apitest::text_of(body.get(), "data");
        if (r.type == 1) {
            // "[MM-DD hh:mm:ss RAVU]" then the file and line.
            ASSERT_GE(data.size(), 21u);
            // "[MM-DD hh:mm:ss" takes 15 characters, so " RAVU]" fills positions 15 to 20 and the
            // file and line start at 21.
            EXPECT_EQ(" RAVU]", data.substr(15, 6)) << data;
            EXPECT_EQ(r.want_prefix, data.substr(21));
        } else {
            EXPECT_EQ(r.want_prefix, data);
        }
    }
    // {"data":"<text>"} is 11 characters around the text.
    c.fresh();
    // 5089 characters plus the 11 around them make a 5100-character body, the largest accepted.
    // From 5090 to 5109 the call gives OPRT_INVALID_PARM, and 5110 fails sooner with
    // OPRT_COM_ERROR.
    EXPECT_EQ(OPRT_COM_ERROR, ipc_printf_log_up("f", 1, "fn", 3, "%s", std::string(5110, 'a').c_str()));
    EXPECT_EQ(OPRT_INVALID_PARM, ipc_printf_log_up("f", 1, "fn", 3, "%s", std::string(5109, 'a').c_str()));
    EXPECT_EQ(OPRT_INVALID_PARM, ipc_printf_log_up("f", 1, "fn", 3, "%s", std::string(5090, 'a').c_str()));
    // None of the three refused lines was sent.
    EXPECT_EQ(0u, c.requests());
    EXPECT_EQ(OPRT_OK, ipc_printf_log_up("f", 1, "fn", 3, "%s", std::string(5089, 'a').c_str()));
    // An empty formatted message is refused with its own error.
    EXPECT_EQ(OPRT_LOG_FORMAT_FAILED, ipc_printf_log_up("f", 1, "fn", 3, "%s", ""));
}

// A traced lookup, activation, password update and storage-secret call leave
// none of their secrets in the log.
TEST_F(CloudCallsPeer, SecretsStayOutOfTheLog)
{
    ApiCloud& c = ApiCloud::get();
    // Trace level turns on the request and answer dumps, which the two finds below confirm were
    // written.
    SetLogManageAttr(LOG_LEVEL_TRACE);
    // The offset into the captured text marks where this case's records begin.
    const size_t from = cloudtest::LogCapture::get().text().size();
    GW_CNTL_S* gw = get_gw_cntl();
    gw->gw_wsm.stat = GW_UNREGISTERED;
    std::strcpy(gw->gw_wsm.token, "Tk9Zq7Xw");
    std::strcpy(gw->gw_wsm.region, "AY");
    ASSERT_EQ(OPRT_OK, http_gw_get_cloud_url());
    // The activation is pointed at the double's https address rather than the address the lookup
    // just stored.
    std::snprintf(gw->gw_actv.https_url, sizeof gw->gw_actv.https_url, "%s", c.https_api().c_str());
    cJSON* result = nullptr;
    ASSERT_EQ(OPRT_OK, http_gw_active_v41(&result));
    cJSON_Delete(result);
    result = nullptr;
    ASSERT_EQ(OPRT_OK, httpc_ipc_p2p_passwd_update("P2pPw-Secret-771", &result));
    cJSON_Delete(result);
    result = nullptr;
    // The storage-secret answer is primed with known secrets, so any copy of them in the log can
    // be searched for.
    c.sim().state("api",
                  R"({"results":{"ravu.device.ipc.storage.secret.get 1.0":{"encryptKey":"EncKey-553-zz",)"
                  R"("sk":"StorSk-8812","token":"StorTok-7741"}}})");
    ASSERT_EQ(OPRT_OK, httpc_iot_cloud_storage_encrypt_key_get(&result));
    EXPECT_EQ("StorSk-8812", apitest::text_of(result, "sk"));
    cJSON_Delete(result);
    const std::string log = cloudtest::LogCapture::get().text().substr(from);
    EXPECT_NE(std::string::npos, log.find("Post Data:"));
    EXPECT_NE(std::string::npos, log.find("Decode Rev:"));
    // Neither the provisioning token, the double's three keys, the password sent nor any of the
    // three answer secrets may appear anywhere in this case's log.
    for (const char* secret : {"Tk9Zq7Xw", apitest::kSecKey, apitest::kLocalKey, apitest::kAuthKey,
                               "P2pPw-Secret-771", "EncKey-553-zz", "StorSk-8812", "StorTok-7741"}) {
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    }
}

// The WeChat variant asks nothing of the cloud: addresses and zone come from settings.
TEST_F(CloudCallsPeer, WechatAddressesFromSettings)
{
    // Only the API address is set here. The MQTT host and zone checked below are not set by this
    // case, and the request count shows the cloud was not asked.
    plat_setting_set("cloud.wechat.api", "https://wx.test/d.json");
    ASSERT_EQ(OPRT_OK, wechat_gw_set_cloud_url());
    const GW_ACTV_IF_S& a = get_gw_cntl()->gw_actv;
    EXPECT_STREQ("https://wx.test/d.json", a.http_url);
    EXPECT_STREQ("m1-ay.cloud.invalid", a.mq_proto_url);
    EXPECT_STREQ("+08:00", a.time_zone);
    EXPECT_EQ(0u, ApiCloud::get().requests());
}
