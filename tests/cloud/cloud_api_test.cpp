// The signed, encrypted request and the checked answer, against the API
// double of the local cloud (tools/cloudsim/cloud_api.py) over TLS.
#include "base/time/uni_time.h"
#include "cloud/api/cloud_api.h"
#include "cloud/api/cloud_api_answer.h"
#include "cloud_api_test_util.h"
#include "cloud_test_env.h"
#include "common/tick_clock.h"
#include "platform/mono_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>

using apitest::ApiCloud;
using apitest::Json;

namespace
{

class CloudApiPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        httpctest::env_up();
        ApiCloud::get().fresh();
    }
    void TearDown() override { httpctest::env_down(); }
};

struct GoldenRow {
    const char* what;
    const char* api;
    const char* ver;
    bool by_uuid;
    const char* other;
    const char* key; // NULL: the identity's own
    const char* body;
    const char* want_body; // the plain body as the double decoded it, %T for the time
};

std::string with_t(std::string s, const std::string& t)
{
    const size_t at = s.find("%T");
    return at == std::string::npos ? s : s.replace(at, 2, t);
}

} // namespace

// The device's bytes equal the double's own vectors for the journalled time.
TEST_F(CloudApiPeer, RequestBytesEqualIndependentVectors)
{
    const GoldenRow rows[] = {
        {"device key, body", "ravu.device.timer.get", "4.0", false, nullptr, nullptr,
         R"({"devId":"d","offset":"0","limit":"10"})", R"({"devId":"d","offset":"0","limit":"10","t":%T})"},
        {"auth key with other", "ravu.device.config.get", "4.1", true, R"({"token":"ab12CD","region":"AY"})",
         nullptr, nullptr, R"({"t":%T})"},
        {"key under 16 bytes", "ravu.device.reset", "4.0", false, nullptr, "short", nullptr, R"({"t":%T})"},
        {"no version", "vorn.online.debug.log", nullptr, false, nullptr, nullptr, R"({"data":"boot"})",
         R"({"data":"boot","t":%T})"},
        {"empty object", "ravu.device.token.create", "1.0", false, nullptr, nullptr, "{}", R"({"t":%T})"},
        {"utf-8 and escapes", "ravu.device.property.save", "1.0", false, nullptr, nullptr,
         "{\"n\":\"gr\xC3\xBC\xC3\x9F \\\"q\\\"\"}", "{\"n\":\"gr\xC3\xBC\xC3\x9F \\\"q\\\"\",\"t\":%T}"},
    };
    ApiCloud& c = ApiCloud::get();
    for (const GoldenRow& r : rows) {
        SCOPED_TRACE(r.what);
        c.fresh();
        const std::string key = r.key != nullptr ? r.key : (r.by_uuid ? apitest::kAuthKey : apitest::kSecKey);
        if (r.key != nullptr) {
            c.sim().state("api", std::string(R"({"issued":{"secKey":")") + r.key + "\"}}");
        }
        std::string body = r.body != nullptr ? r.body : "";
        body.resize(body.size() + 40, '\0');
        cJSON* result = nullptr;
        const OPERATE_RET rc = __iot_common_post(
            c.https_api().c_str(), r.api, r.ver, r.by_uuid ? apitest::kUuid : nullptr, key.c_str(),
            r.by_uuid ? nullptr : apitest::kDevId, r.body != nullptr ? body.data() : nullptr,
            static_cast<UINT_T>(body.size()), r.other, &result);
        cJSON_Delete(result);
        EXPECT_EQ(OPRT_OK, rc);
        const auto journal = c.sim().journal();
        ASSERT_EQ(1u, journal.size());
        const std::string& target = journal[0].target;
        const std::string t = apitest::query_param(target, "t");
        const auto want = apitest::vector(r.api, r.ver, r.by_uuid ? apitest::kUuid : nullptr,
                                          r.by_uuid ? nullptr : apitest::kDevId, r.other, t, key, r.body);
        EXPECT_EQ("/d.json?" + want.first, target);
        EXPECT_EQ(want.second, journal[0].body);
        const auto notes = c.notes();
        EXPECT_TRUE(apitest::checks_ok(notes[0].get())) << journal[0].notes;
        EXPECT_EQ(with_t(r.want_body, t), apitest::text_of(notes[0].get(), "body_text"));
    }
}

// The signed text is "k=v||" per sorted parameter, then the key with nothing after it.
TEST_F(CloudApiPeer, SignatureTextOfTheSmallestRequest)
{
    ApiCloud& c = ApiCloud::get();
    EXPECT_EQ(OPRT_SIGNATURE_ERROR, __iot_common_post(c.https_api().c_str(), "x", nullptr, nullptr, "K",
                                                      nullptr, nullptr, 0, nullptr, nullptr));
    const auto journal = c.sim().journal();
    ASSERT_EQ(1u, journal.size());
    const std::string t = apitest::query_param(journal[0].target, "t");
    const std::string md5 =
        ravu_test::run_command("printf '%s' 'a=x||et=1||t=" + t + "||K' | md5sum | cut -c1-32 | tr -d '\\n'");
    EXPECT_EQ("/d.json?a=x&et=1&t=" + t + "&sign=" + md5, journal[0].target);
}

// Refused before any request: too little room after the body, and URL values
// that would change the request line or the signed text.
TEST_F(CloudApiPeer, RefusedRequestsSendNothing)
{
    ApiCloud& c = ApiCloud::get();
    const std::string url = c.https_api();
    char body[32] = R"({"a":"0123456789"})";   // 18 characters: 14 bytes of room
    char room19[37] = R"({"a":"0123456789"})"; // 19 bytes of room
    EXPECT_EQ(OPRT_INVALID_PARM,
              __iot_common_post(url.c_str(), "ravu.device.reset", "4.0", nullptr, apitest::kSecKey,
                                apitest::kDevId, body, sizeof body, nullptr, nullptr));
    EXPECT_EQ(OPRT_INVALID_PARM,
              __iot_common_post(url.c_str(), "ravu.device.reset", "4.0", nullptr, apitest::kSecKey,
                                apitest::kDevId, room19, sizeof room19, nullptr, nullptr));
    char no_brace[64] = "not an object";
    EXPECT_EQ(OPRT_INVALID_PARM,
              __iot_common_post(url.c_str(), "ravu.device.reset", "4.0", nullptr, apitest::kSecKey,
                                apitest::kDevId, no_brace, sizeof no_brace, nullptr, nullptr));
    struct {
        const char* api;
        const char* ver;
        const char* devid;
        const char* other;
    } bad[] = {
        {"ravu.device.reset x", "4.0", apitest::kDevId, nullptr},
        {"ravu.device.reset", "4.0&a=b", apitest::kDevId, nullptr},
        {"ravu.device.reset", "4.0", "dev#1", nullptr},
        {"ravu.device.reset", "4.0", "dev%41", nullptr},
        {"ravu.device.reset", "4.0", "dev\x01", nullptr},
        {"ravu.device.config.get", "4.1", apitest::kDevId, "{\"token\":\"a b\"}"},
        {"ravu.device.config.get", "4.1", apitest::kDevId, "{\"token\":\"a\",\r\n\"x\":1}"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.api);
        EXPECT_EQ(OPRT_INVALID_PARM, __iot_common_post(url.c_str(), b.api, b.ver, nullptr, apitest::kSecKey,
                                                       b.devid, nullptr, 0, b.other, nullptr));
    }
    EXPECT_EQ(0u, c.requests());
}

// Every fault of the double's answer gives its code; good answers give 0 and their result.
TEST_F(CloudApiPeer, AnswerFaultsGiveTheirCodes)
{
    struct Row {
        const char* fault;
        OPERATE_RET want;
    } rows[] = {
        {nullptr, OPRT_OK},
        {R"({"kind":"plain"})", OPRT_OK},
        {R"({"kind":"success_no_result"})", OPRT_OK},
        {R"({"kind":"sign_bad"})", OPRT_COM_ERROR},
        {R"({"kind":"sign_full32"})", OPRT_COM_ERROR},
        // Signatures that are almost right: the whole value must match.
        {R"({"kind":"sign_near","near":"last_char"})", OPRT_COM_ERROR},
        {R"({"kind":"sign_near","near":"cut_one"})", OPRT_COM_ERROR},
        {R"({"kind":"sign_near","near":"prefix8"})", OPRT_COM_ERROR},
        {R"({"kind":"sign_near","near":"empty"})", OPRT_COM_ERROR},
        {R"({"kind":"sign_near","near":"one_longer"})", OPRT_COM_ERROR},
        {R"({"kind":"sign_near","near":"case"})", OPRT_COM_ERROR},
        {R"({"kind":"wrong_key"})", OPRT_COM_ERROR},
        {R"({"kind":"no_t"})", -803},
        {R"({"kind":"no_sign"})", -803},
        {R"({"kind":"no_result"})", -803},
        {R"({"kind":"not_json"})", OPRT_COM_ERROR},
        {R"({"kind":"bad_b64"})", OPRT_COM_ERROR},
        {R"({"kind":"bad_blocks"})", OPRT_INVALID_PARM},
        {R"({"kind":"error","errorCode":"expire","errorMsg":"token expired"})", OPRT_DEV_RESET_FACTORY},
        {R"({"kind":"error","errorCode":"EXPIRE"})", -803},
        {R"({"kind":"error","errorCode":"NO_SUCH_THING","errorMsg":"x"})", OPRT_HTTPC_RESP_UNKNOWN},
        {R"({"kind":"error","errorCode":"DEV_ID_ILLEGAL","errorMsg":"x"})", OPRT_DEV_ID_ILLEGAL},
        {R"({"kind":"error","errorCode":"device_already_bind","errorMsg":"x"})", OPRT_DEV_ALREADY_BIND},
        {R"({"kind":"error","errorCode":"GATEWAY_NOT_EXISTS","errorMsg":"x"})", OPRT_GW_NOT_EXISTS},
        {R"({"kind":"error","errorCode":"signature error","errorMsg":"x"})", OPRT_SIGNATURE_ERROR},
        {R"({"kind":"pad","pad_to":30720,"framing":"chunked","chunk_sizes":[1000,3000]})", OPRT_OK},
        {R"({"kind":"pad","pad_to":30721,"framing":"chunked","chunk_sizes":[30720]})", OPRT_OK},
        {R"({"kind":"pad","pad_to":70000,"framing":"chunked","chunk_sizes":[5000]})", OPRT_OK},
        {R"({"kind":"pad","pad_to":1048600,"framing":"chunked","chunk_sizes":[65536]})", OPRT_MALLOC_FAILED},
        // At the figure: an answer of 1 MiB is taken, one byte more refused, chunked or not.
        {R"({"kind":"pad","pad_to":1048576,"framing":"chunked","chunk_sizes":[65536]})", OPRT_OK},
        {R"({"kind":"pad","pad_to":1048577,"framing":"chunked","chunk_sizes":[65536]})", OPRT_MALLOC_FAILED},
        {R"({"kind":"pad","pad_to":1048576})", OPRT_OK},
        {R"({"kind":"pad","pad_to":1048577})", OPRT_MALLOC_FAILED},
        {R"({"kind":"pad","faults":{"announce":2097152}})", OPRT_MALLOC_FAILED},
        {R"({"kind":"pad","pad_to":4000,"faults":{"cut_after":1200}})", OPRT_HTTPC_RECV_FAILED},
        {R"({"kind":"pad","pad_to":4000,"framing":"chunked","faults":{"cut_after":1200}})",
         OPRT_HTTPC_RECV_FAILED},
        {R"({"kind":"pad","pad_to":4000,"faults":{"split":"every"}})", OPRT_OK},
        // The front reports a peer that closes before the announced length as a failed read.
        {R"({"kind":"pad","pad_to":2000,"headers":[["Connection","close"]],"faults":{"announce":3000}})",
         OPRT_HTTPC_RECV_FAILED},
    };
    ApiCloud& c = ApiCloud::get();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fault != nullptr ? r.fault : "none");
        c.fresh();
        c.sim().state("api", R"({"results":{"ravu.device.upgrade.get 4.2":{"ver":"1.2.3"}}})");
        if (r.fault != nullptr) {
            c.fault(r.fault);
        }
        char body[64] = R"({"type":0})";
        cJSON* result = nullptr;
        EXPECT_EQ(r.want,
                  httpc_common_post_no_remalloc("ravu.device.upgrade.get", "4.2", nullptr, apitest::kDevId,
                                                body, sizeof body, nullptr, &result));
        if (r.want == OPRT_OK &&
            std::string(r.fault != nullptr ? r.fault : "").find("no_result") == std::string::npos &&
            std::string(r.fault != nullptr ? r.fault : "").find("success_no") == std::string::npos) {
            EXPECT_EQ("1.2.3", apitest::text_of(result, "ver"));
        }
        if (r.want != OPRT_OK) {
            EXPECT_EQ(nullptr, result);
        }
        cJSON_Delete(result);
    }
}

// A refused signature says so, but the log shows neither the signature the
// answer should have carried (whoever reads the log could answer with it) nor
// the one it did carry.
TEST_F(CloudApiPeer, RefusedSignatureLogsNeitherValue)
{
    ApiCloud& c = ApiCloud::get();
    c.sim().state("api", R"({"results":{"ravu.device.upgrade.get 4.2":{"ver":"1.2.3"}}})");
    c.fault(R"({"kind":"sign_near","near":"last_char"})");
    const size_t from = cloudtest::LogCapture::get().size();
    char body[64] = R"({"type":0})";
    cJSON* result = nullptr;
    EXPECT_EQ(OPRT_COM_ERROR,
              httpc_common_post_no_remalloc("ravu.device.upgrade.get", "4.2", nullptr, apitest::kDevId, body,
                                            sizeof body, nullptr, &result));
    cJSON_Delete(result);
    const std::string log = cloudtest::LogCapture::get().text_from(from);
    const size_t at = log.find("sign is not right");
    ASSERT_NE(std::string::npos, at) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_FALSE(std::regex_search(line, std::regex("[0-9a-fA-F]{15,}"))) << line;
}

// An unsigned answer ("e":false) is taken over verified TLS only: over plain
// HTTP nothing would authenticate it.
TEST_F(CloudApiPeer, UnsignedAnswerOnlyOverVerifiedTls)
{
    ApiCloud& c = ApiCloud::get();
    const ravu_test::StillTick still; // a refused answer is all that could move the clock
    c.fault(R"({"kind":"plain","times":0})");
    std::snprintf(get_gw_cntl()->gw_actv.https_url, GW_URL_LEN + 1, "%s", "");
    std::snprintf(get_gw_cntl()->gw_actv.http_url, GW_URL_LEN + 1, "%s", c.http_api().c_str());
    uni_time_set_posix(1650000000, 1);
    EXPECT_EQ(OPRT_COM_ERROR, httpc_common_post("ravu.device.reset", "4.0", nullptr, apitest::kDevId, nullptr,
                                                nullptr, nullptr));
    c.sim().state("api", R"({"clock":{"mode":"fixed","value":1600000000}})");
    EXPECT_EQ(OPRT_COM_ERROR, httpc_common_post("ravu.device.reset", "4.0", nullptr, apitest::kDevId, nullptr,
                                                nullptr, nullptr));
    EXPECT_EQ(1650000000u, uni_time_get_posix()) << "a refused answer set the clock";
    std::snprintf(get_gw_cntl()->gw_actv.https_url, GW_URL_LEN + 1, "%s", c.https_api().c_str());
    EXPECT_EQ(OPRT_OK, iot_httpc_common_post("ravu.device.reset", "4.0", nullptr, apitest::kDevId, nullptr,
                                             nullptr, nullptr));
    EXPECT_EQ(3u, c.sim().journal().size());
}

// The clock follows the "t" of the decrypted answer, and is marked
// synchronised. The tick stands still: the round trip reads 0 ms, so the
// clock reads the answer's time exactly however long the peer took.
TEST_F(CloudApiPeer, ClockFollowsTheDecryptedTime)
{
    ApiCloud& c = ApiCloud::get();
    const ravu_test::StillTick still;
    for (const TIME_T want : {1700000000u, 1800000123u}) {
        c.sim().state("api", "{\"clock\":{\"mode\":\"fixed\",\"value\":" + std::to_string(want) + "}}");
        uni_time_set_posix(5, 1);
        EXPECT_EQ(OPRT_OK, iot_httpc_common_post("ravu.device.timer.count", "4.0", nullptr, apitest::kDevId,
                                                 R"({"devId":"x","lastFetchTime":"0"})", nullptr, nullptr));
        EXPECT_EQ(want, uni_time_get_posix());
        EXPECT_EQ(OPRT_OK, uni_time_check_time_sync());
    }
}

// A second, unrelated AES: openssl decrypts the posted body to the plain text
// and its PKCS#7 pad under the key's first 16 bytes, zero-padded.
TEST_F(CloudApiPeer, PostedBodyDecryptsWithOpenssl)
{
    ApiCloud& c = ApiCloud::get();
    c.sim().state("api", R"({"issued":{"secKey":"k-short"}})");
    char body[64] = R"({"a":1})";
    ASSERT_EQ(OPRT_OK, __iot_common_post(c.https_api().c_str(), "ravu.device.reset", "4.0", nullptr,
                                         "k-short", apitest::kDevId, body, sizeof body, nullptr, nullptr));
    const auto journal = c.sim().journal();
    ASSERT_EQ(1u, journal.size());
    const std::string hex = journal[0].body.substr(5);
    std::string bin;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bin += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    cloudtest::TempDir dir;
    ravu_test::write_file(dir.file("ct.bin"), bin);
    int rc = -1;
    const std::string plain = ravu_test::run_command(
        "openssl enc -d -aes-128-ecb -nopad -K 6b2d73686f7274000000000000000000 -in " + dir.file("ct.bin"),
        &rc);
    ASSERT_EQ(0, rc);
    const std::string t = apitest::query_param(journal[0].target, "t");
    std::string want = R"({"a":1,"t":)" + t + "}";
    const size_t pad = 16 - want.size() % 16;
    want.append(pad, static_cast<char>(pad));
    EXPECT_EQ(want, plain);
}

// Order and storage answers map their own codes first, then the common table.
TEST(CloudApiErrcode, OrderCodesThenTheCommonTable)
{
    const std::pair<const char*, OPERATE_RET> rows[] = {
        {"ORDER_EXPIRED", OPRT_ORDER_INVALID},
        {"camera_storage_order_unnormal", OPRT_ORDER_INVALID},
        {"CAMERA_STORAGE_ORDER_NOT_EXISTED", OPRT_ORDER_INVALID},
        {"ORDER_NOT_EXISTED", OPRT_ORDER_INVALID},
        {"GATEWAY_NOT_EXISTS", OPRT_GW_NOT_EXISTS},
        {"DEVICE_ALREADY_BIND", OPRT_COM_ERROR},
        {"REMOTE_API_RUN_UNKNOW_FAILED", OPRT_REMOTE_API_FAILED},
        {"DEVICE_REMOVED", OPRT_DEVICE_REMOVED},
        {"API_OR_API_VERSION_WRONG", OPRT_API_VERSION_WRONG},
        {"Signature Error", OPRT_SIGNATURE_ERROR},
        {"DEVICE_IS_NOT_WRONG", OPRT_DEVICE_IS_NOT_WRONG},
        {"WORK_NO_ALREADY_EXIST", OPRT_WORK_NO_EXIST},
        {"SOMETHING_ELSE", OPRT_HTTPC_RESP_UNKNOWN},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.second, httpc_order_request_errcode_transfer(r.first)) << r.first;
    }
}

namespace
{

struct ShortFeed {
    std::string data;
    size_t at = 0;
};

INT_T short_recv(VOID_T* hand, BYTE_T* buf, UINT_T len)
{
    auto* f = static_cast<ShortFeed*>(hand);
    const size_t n = std::min<size_t>(len, f->data.size() - f->at);
    std::memcpy(buf, f->data.data() + f->at, n);
    f->at += n;
    return static_cast<INT_T>(n);
}

} // namespace

// A body reader that reports its end before the announced length: -932.
TEST(CloudApiAnswer, EndBeforeTheAnnouncedLengthIsShort)
{
    ShortFeed f{R"({"e":false,"success":true})"};
    CLOUD_API_ANSWER_CTX_S ctx{nullptr, TRUE, 0, FALSE};
    HTTP_INF_H_S h{};
    h.content_len = static_cast<UINT_T>(f.data.size() + 10);
    h.hand = &f;
    h.recv = short_recv;
    h.pri_data = &ctx;
    h.p_decode_key = "k";
    EXPECT_EQ(OPRT_HTTPC_CONTENT_SHORT, __httpc_gw_common_cb(&h));
    f.at = 0;
    h.content_len = static_cast<UINT_T>(f.data.size());
    EXPECT_EQ(OPRT_OK, __httpc_gw_common_cb(&h));
}

// An answer's "t" that is no 64-bit integer is refused before its signature
// is computed or anything else is done with it (no key is needed to send
// one); a whole "t" still goes on to the signature check.
TEST(CloudApiAnswer, TimeThatIsNoIntegerRefusedBeforeTheSignature)
{
    for (const char* t : {"4e44", "-4e44", "1e999", "9.3e18", "1700000000.5"}) {
        SCOPED_TRACE(t);
        const std::string text = std::string(R"({"result":"","t":)") + t + R"(,"sign":""})";
        EXPECT_EQ(-803, cloud_api_answer_decode(text.c_str(), "key0123456789abc", nullptr));
    }
    EXPECT_EQ(OPRT_COM_ERROR, cloud_api_answer_decode(R"({"result":"","t":1700000000,"sign":""})",
                                                      "key0123456789abc", nullptr));
}

// The cloud stamps its answer somewhere within the request's round trip, so
// the time read from it is the stamp plus half the round trip, taken only
// when that half stays within the clock's 5 s tolerance. A later answer only
// moves a clock that is behind its stamp: it never steps the clock back by
// its delay. The round trip is made by moving the tick between send and read;
// the tick stands still otherwise, so each row reads exactly the time it wants.
TEST(CloudApiAnswer, TimeFromAnAnswerAccountsForTheRoundTrip)
{
    constexpr TIME_T kStamp = 1700000000;
    struct Row {
        const char* name;
        TIME_T clock_at_send;
        UINT_T rtt_ms;
        bool rtt_known;
        TIME_T want; // the clock just after the read
    };
    const Row rows[] = {
        {"right clock, answer 8 s late", kStamp, 8000, true, kStamp + 8},
        {"right clock, answer 30 s late", kStamp, 30000, true, kStamp + 30},
        {"right clock, round trip unknown", kStamp, 8000, false, kStamp + 8},
        {"clock far behind, short round trip", 5, 2000, true, kStamp + 1},
        {"clock far ahead, short round trip", kStamp + 100, 2000, true, kStamp + 1},
        {"clock far behind, long round trip", 5, 30000, true, kStamp},
        {"clock ahead, long round trip", kStamp + 100, 30000, true, kStamp + 130},
        // On each side of the 10 s bound, which is itself a short round trip.
        {"clock far behind, round trip 1 ms under 10 s", 5, 9999, true, kStamp + 4},
        {"clock far behind, round trip of exactly 10 s", 5, 10000, true, kStamp + 5},
        {"clock far behind, round trip 1 ms over 10 s", 5, 10001, true, kStamp},
        {"clock far ahead, round trip of exactly 10 s", kStamp + 100, 10000, true, kStamp + 5},
        {"clock far ahead, round trip 1 ms over 10 s", kStamp + 100, 10001, true, kStamp + 110},
    };
    const std::string text = R"({"e":false,"success":true,"t":)" + std::to_string(kStamp) + "}";
    const ravu_test::StillTick still;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Far off first, so that the wanted time is always taken.
        uni_time_set_posix(r.clock_at_send + 100000, 1);
        uni_time_set_posix(r.clock_at_send, 1);
        CLOUD_API_ANSWER_CTX_S ctx{nullptr, TRUE, plat_tick_ms(), r.rtt_known ? TRUE : FALSE};
        plat_tick_set_offset(plat_tick_get_offset() + r.rtt_ms);
        ASSERT_EQ(OPRT_OK, cloud_api_answer_decode(text.c_str(), nullptr, &ctx));
        EXPECT_EQ(r.want, uni_time_get_posix());
    }
}
