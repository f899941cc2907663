// AI detection driven pass by pass against a scripted server stand-in: the
// flow of one motion event (signatures checked with OpenSSL's HMAC), the MQTT
// orders, failed snapshots paced with the lock released, the result table and
// the reportData body; the concurrency suite shows an order never waits for a
// running post.
#include "log_capture.h"

#include "common/loop_turns.h"
#include "common/wait_until.h"
#include "device_core/gw_cntl.h"
#include "media/notify/ai_detect_storage.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ai_detect_test
{

namespace
{

constexpr TIME_T kStart = 1798200000;
constexpr const char* kDevKey = "devKey0123456789";
constexpr const char* kDevId = "devid0a1b2c3d";
constexpr const char* kAiUrl = "https://ai.storage.test/ai/detect/v1";

struct Post {
    std::string detect_type;
    std::string session;
    std::string sign;
    SYS_TICK_T t;
    UINT_T size;
};

struct AiWorld {
    TIME_T now = kStart;
    std::string config = std::string("{\"Ai\":\"") + kAiUrl + "\"}";
    int fetches = 0;
    std::vector<std::string> ca_hosts;
    std::deque<std::string> answers; // result objects, one per post; none left: no result
    std::vector<Post> posts;
    std::vector<std::string> reports;
    std::vector<UINT_T> sleeps;
    std::string snap = std::string(2000, 's');
    bool snap_fails = false;
    std::vector<std::pair<std::string, int>> notified; // picture, name
    OPERATE_RET notify_result = OPRT_OK;
    // A post that waits for release (concurrency suite).
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    bool in_post = false;
};

AiWorld* w = nullptr;

OPERATE_RET f_config(cJSON** result)
{
    ++w->fetches;
    *result = cJSON_Parse(w->config.c_str());
    return OPRT_OK;
}

OPERATE_RET f_ca(const CHAR_T* host, UINT_T type)
{
    EXPECT_EQ(7U, type);
    w->ca_hosts.emplace_back(host);
    return OPRT_OK;
}

OPERATE_RET f_post(const CHAR_T*, SYS_TICK_T t, const CHAR_T*, const CHAR_T*, const CHAR_T* sign,
                   const CHAR_T* session, const CHAR_T* detect_type, const BYTE_T*, UINT_T len,
                   cJSON** result)
{
    {
        std::unique_lock<std::mutex> lock(w->m);
        w->in_post = true;
        w->cv.notify_all();
        w->cv.wait(lock, [] { return !w->hold; });
        w->in_post = false;
    }
    w->posts.push_back({detect_type, session, sign, t, len});
    if (!w->answers.empty()) {
        *result = cJSON_Parse(w->answers.front().c_str());
        w->answers.pop_front();
    }
    return OPRT_OK;
}

OPERATE_RET f_report(const CHAR_T* msg, cJSON**)
{
    w->reports.emplace_back(msg);
    return OPRT_OK;
}

VOID_T f_snapshot(BYTE_T* buf, UINT_T* size)
{
    if (w->snap_fails || w->snap.size() > *size) {
        *size = 0;
        return;
    }
    std::memcpy(buf, w->snap.data(), w->snap.size());
    *size = static_cast<UINT_T>(w->snap.size());
}

OPERATE_RET f_notify(CHAR_T* buf, UINT_T size, NOTIFICATION_CONTENT_TYPE_E type, NOTIFICATION_NAME_E name)
{
    EXPECT_EQ(NOTIFICATION_CONTENT_JPEG, type);
    if (w->notify_result != OPRT_OK) {
        return w->notify_result;
    }
    w->notified.emplace_back(std::string(buf, size), name);
    return OPRT_OK;
}

TIME_T f_now()
{
    return w->now;
}

SYS_TICK_T f_now_ms()
{
    return static_cast<SYS_TICK_T>(w->now) * 1000 + 250;
}

VOID_T f_sleep(UINT_T ms)
{
    w->sleeps.push_back(ms);
}

// The signature as the server recomputes it: OpenSSL's HMAC-SHA256 keyed with
// the device key over "gw_id\nHMAC-SHA256\n<path>\n<t ms>", upper-case hex.
std::string server_sign(SYS_TICK_T stamp_ms)
{
    const std::string text =
        std::string(kDevId) + "\nHMAC-SHA256\n/ai/detect/v1\n" + std::to_string(stamp_ms);
    unsigned char mac[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), kDevKey, static_cast<int>(std::strlen(kDevKey)),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &n);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 15];
    }
    return out;
}

// The device's identity, the stand-ins over `world`, and the service started
// without its worker (or with it).
OPERATE_RET start_on(AiWorld* world, bool with_thread = false)
{
    w = world;
    GW_CNTL_S* gw = get_gw_cntl();
    std::strcpy(gw->gw_if.id, kDevId);
    std::strcpy(gw->gw_actv.key, kDevKey);
    const AI_DETECT_IO_S io = {f_config, f_ca,  f_post,   f_report, f_snapshot,
                               f_notify, f_now, f_now_ms, f_sleep};
    ai_detect_set_io(&io);
    IPC_MEDIA_INFO_S media{};
    media.video_bitrate[0] = 1024;
    return with_thread ? ai_detect_init_with_thread(&media) : ai_detect_init_without_thread(&media);
}

class AiDetect : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OPRT_OK, start_on(&world_));
        media_test::LogCapture::clear();
    }
    void TearDown() override
    {
        ravu_ipc_ai_detect_storage_exit();
        ai_detect_set_io(nullptr);
        w = nullptr;
    }
    // Runs passes until n posts were made (at most `limit` passes).
    void passes(int n)
    {
        for (int i = 0; i < n; ++i) {
            ai_detect_pass();
        }
    }
    AiWorld world_;
    media_test::LogCapture log_;
};

TEST_F(AiDetect, OneEventFromSnapshotToHeldBackNotification)
{
    EXPECT_EQ(1, world_.fetches);
    EXPECT_EQ(std::vector<std::string>{"ai.storage.test"}, world_.ca_hosts);
    EXPECT_EQ(AI_DETECT_STOP, ai_detect_status());

    world_.answers = {
        R"({"Status":"processing","SessionId":"sess-1","Actions":[{"command":"detectPicture","delay":2500}]})",
        R"({"Status":"end","FilterType":0,"Actions":[]})"};
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_MOTION));
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_MOTION)); // same second
    passes(1);
    ASSERT_EQ(1U, world_.posts.size());
    EXPECT_EQ("pic", world_.posts[0].detect_type);
    EXPECT_EQ("", world_.posts[0].session);
    EXPECT_EQ(world_.snap.size(), world_.posts[0].size);
    EXPECT_EQ(f_now_ms(), world_.posts[0].t) << "the header carries the signed stamp";
    EXPECT_EQ(server_sign(world_.posts[0].t), world_.posts[0].sign);
    EXPECT_EQ("sess-1", std::string(ai_detect_session_id()));

    // Delay 2500 ms: the next picture 3 s later, with the session id.
    world_.now += 2;
    passes(3);
    EXPECT_EQ(1U, world_.posts.size());
    world_.now += 1;
    passes(1);
    ASSERT_EQ(2U, world_.posts.size());
    EXPECT_EQ("sess-1", world_.posts[1].session);
    ASSERT_EQ(1U, world_.notified.size());
    EXPECT_EQ(world_.snap, world_.notified[0].first);
    EXPECT_EQ(NOTIFICATION_NAME_MOTION, world_.notified[0].second);
    EXPECT_EQ(AI_DETECT_STOP, ai_detect_status());

    // Motion goes on: no second event for the same trigger; stop sends nothing more.
    passes(3);
    EXPECT_EQ(2U, world_.posts.size());

    // A new event filtered out by the server: no notification; its stop posts "pic_stop" without a body.
    world_.now += 10;
    world_.answers = {R"({"Status":"processing","Actions":[{"command":"detectPicture"}]})"};
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_HUMAN));
    passes(1);
    ASSERT_EQ(3U, world_.posts.size());
    world_.answers = {R"({"Status":"end","FilterType":1,"Actions":[]})"};
    passes(1);
    EXPECT_EQ(1U, world_.notified.size());
    world_.now += 5;
    world_.answers = {R"({"Status":"processing","Actions":[{"command":"detectPicture"}]})"};
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start());
    passes(1);
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_stop());
    passes(1);
    ASSERT_EQ(6U, world_.posts.size());
    EXPECT_EQ("pic_stop", world_.posts[5].detect_type);
    EXPECT_EQ(0U, world_.posts[5].size);
    EXPECT_EQ(1U, world_.notified.size());
    EXPECT_FALSE(media_test::LogCapture::has(kDevKey));
}

// The held-back notification that could not be sent is not called sent.
TEST_F(AiDetect, HeldBackNotificationThatFailedIsNotLoggedAsSent)
{
    world_.notify_result = -1102;
    world_.answers = {R"({"Status":"end","FilterType":0,"Actions":[]})"};
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_MOTION));
    passes(1);
    ASSERT_EQ(1U, world_.posts.size());
    EXPECT_TRUE(world_.notified.empty());
    EXPECT_FALSE(media_test::LogCapture::has("upload cached event!"));
    EXPECT_TRUE(media_test::LogCapture::has("cached event not sent -1102"));
    EXPECT_EQ(AI_DETECT_STOP, ai_detect_status());
}

// With detection off a motion start is refused and kept nowhere: turning
// detection on later starts no event for it, nor for motion of before.
TEST_F(AiDetect, MotionWhileOffIsNeverAnalysed)
{
    world_.answers = {R"({"Status":"processing","Actions":[{"command":"detectPicture","delay":60000}]})"};
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_MOTION));
    passes(1);
    ASSERT_EQ(1U, world_.posts.size());
    ASSERT_EQ(AI_DETECT_START, ai_detect_status());
    ai_detect_order("aiAbort", "pic");
    passes(1);
    ASSERT_EQ(AI_DETECT_OFF, ai_detect_status());

    world_.now += 5;
    EXPECT_EQ(-4, ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_HUMAN));
    world_.now += 5;
    ai_detect_order("ai", "pic");
    world_.answers = {R"({"Status":"end","FilterType":0,"Actions":[]})"};
    passes(5);
    EXPECT_EQ(AI_DETECT_STOP, ai_detect_status());
    EXPECT_EQ(1U, world_.posts.size()) << "motion of before or while off was analysed";
    EXPECT_TRUE(world_.notified.empty());

    // The next motion is an event of its own, with its own picture.
    world_.now += 5;
    world_.snap = std::string(1500, 'n');
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_HUMAN));
    passes(1);
    ASSERT_EQ(2U, world_.posts.size());
    ASSERT_EQ(1U, world_.notified.size());
    EXPECT_EQ(world_.snap, world_.notified[0].first);
    EXPECT_EQ(NOTIFICATION_NAME_HUMAN, world_.notified[0].second);
}

TEST_F(AiDetect, OrdersAppliedOnTheNextPass)
{
    ai_detect_order("ai", "pic");
    passes(1);
    EXPECT_EQ(1, world_.fetches) << "same mode while enabled: keep going";
    EXPECT_TRUE(media_test::LogCapture::has("<ai detect> keep going"));

    ai_detect_order("ai", "media");
    passes(1);
    EXPECT_EQ(2, world_.fetches);
    EXPECT_EQ(AI_DETECT_STOP, ai_detect_status());
    EXPECT_EQ(AI_CMD_DETECT_MEDIA, ai_detect_cmd());

    ai_detect_order("aiAbort", "pic");
    passes(1);
    EXPECT_EQ(AI_DETECT_STOP, ai_detect_status()) << "abort for another mode is ignored";
    ai_detect_order("aiAbort", "media");
    passes(1);
    EXPECT_EQ(AI_DETECT_OFF, ai_detect_status());
    EXPECT_EQ(-4, ravu_ipc_ai_detect_storage_start());
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_stop());

    // Back on; the hourly fetch answering an expired order turns it off.
    ai_detect_order("ai", "pic");
    passes(1);
    ASSERT_EQ(AI_DETECT_STOP, ai_detect_status());
    world_.config = R"({"errorCode":"ORDER_EXPIRED"})";
    world_.now += 10;
    world_.answers = {R"({"Status":"processing","Actions":[{"command":"detectPicture","delay":60000}]})"};
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start());
    passes(2);
    world_.now += AI_DETECT_CONFIG_PERIOD;
    passes(1);
    EXPECT_EQ(AI_DETECT_OFF, ai_detect_status());
}

TEST_F(AiDetect, FailedSnapshotsWaitWithTheLockReleased)
{
    world_.snap_fails = true;
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start());
    world_.sleeps.clear();
    passes(20);
    EXPECT_TRUE(world_.posts.empty());
    // One 300 ms settle at the event's start, then a 100 ms pause after every failed snapshot.
    ASSERT_EQ(21U, world_.sleeps.size());
    EXPECT_EQ(300U, world_.sleeps[0]);
    for (size_t i = 1; i < world_.sleeps.size(); ++i) {
        EXPECT_EQ(100U, world_.sleeps[i]);
    }
    // A pending uploadPicture is paced the same way.
    world_.snap_fails = false;
    world_.answers = {R"({"Status":"processing","Actions":[{"command":"uploadPicture"}]})"};
    passes(1);
    ASSERT_EQ(1U, world_.posts.size());
    world_.sleeps.clear();
    passes(5);
    EXPECT_EQ(std::vector<UINT_T>(5, 100), world_.sleeps);
}

TEST_F(AiDetect, ResultTable)
{
    struct Case {
        const char* result;
        OPERATE_RET want;
        AI_DETECT_STATUS_T status;
    };
    const std::vector<Case> cases = {
        {R"({"Actions":[]})", -802, AI_DETECT_STOP},
        {R"({"Status":"paused","Actions":[]})", -802, AI_DETECT_STOP},
        {R"({"Status":"processing"})", -802, AI_DETECT_STOP},
        {R"({"Status":"processing","Actions":[{"command":"dance"}]})", OPRT_OK, AI_DETECT_START},
    };
    for (const auto& c : cases) {
        world_.now += 5;
        world_.answers = {R"({"Status":"processing","Actions":[{"command":"detectPicture","delay":60000}]})"};
        ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_MOTION));
        passes(1);
        ASSERT_EQ(AI_DETECT_START, ai_detect_status()) << c.result;
        cJSON* r = cJSON_Parse(c.result);
        EXPECT_EQ(c.want, ai_detect_parse_result(r)) << c.result;
        cJSON_Delete(r);
        EXPECT_EQ(c.status, ai_detect_status()) << c.result;
        EXPECT_EQ(AI_CMD_DETECT_PIC, ai_detect_cmd()) << c.result;
        ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_stop());
        passes(2);
    }
    EXPECT_TRUE(world_.notified.empty()) << "a reset drops the held-back notification";

    // A media command ends the event (after the last case's 60 s delay has passed).
    world_.now += 100;
    world_.answers = {R"({"Status":"processing","Actions":[{"command":"detectMedia"}]})"};
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start());
    passes(2);
    EXPECT_TRUE(media_test::LogCapture::has("wrong cmd[3] from ai server"));
    EXPECT_EQ(AI_DETECT_STOP, ai_detect_status());
}

// The reset used by harnesses that parse many results in one start: the
// state of a fresh start (configuration fetched again, no session, the
// default command), the picture buffer kept for the next event.
TEST_F(AiDetect, ResetGivesTheStateOfAFreshStart)
{
    world_.answers = {
        R"({"Status":"processing","SessionId":"sess-9","Actions":[{"command":"detectMedia","delay":60000}]})"};
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_MOTION));
    passes(1);
    ASSERT_EQ(AI_DETECT_START, ai_detect_status());
    ASSERT_EQ("sess-9", std::string(ai_detect_session_id()));

    ASSERT_EQ(OPRT_OK, ai_detect_reset());
    EXPECT_EQ(2, world_.fetches);
    EXPECT_EQ(AI_DETECT_STOP, ai_detect_status());
    EXPECT_EQ("", std::string(ai_detect_session_id()));
    EXPECT_EQ(AI_CMD_DETECT_PIC, ai_detect_cmd());

    // The next event starts afresh and posts its whole picture.
    world_.now += 5;
    world_.answers = {R"({"Status":"end","FilterType":0,"Actions":[]})"};
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_HUMAN));
    passes(1);
    ASSERT_EQ(2U, world_.posts.size());
    EXPECT_EQ("", world_.posts[1].session);
    EXPECT_EQ(world_.snap.size(), world_.posts[1].size);

    ravu_ipc_ai_detect_storage_exit();
    EXPECT_NE(OPRT_OK, ai_detect_reset()) << "not started";
}

TEST_F(AiDetect, ReportDataBodyIsJsonCutBetweenEscapes)
{
    const std::vector<std::string> datas = {
        R"({"a":"q\"uote","b":"back\\slash","c":"line\nfeed\ttab"})",
        "\"" + std::string(600, 'x') + "\"",
    };
    std::string many_quotes = "[";
    for (int i = 0; i < 600; ++i) {
        many_quotes += i ? ",\"\\\"\"" : "\"\\\"\"";
    }
    many_quotes += "]";
    for (const auto& d : {datas[0], datas[1], many_quotes, std::string(R"("\u00e9\u00e9\u00e9")")}) {
        cJSON* data = cJSON_Parse(d.c_str());
        ASSERT_NE(nullptr, data) << d;
        const std::string body = ai_detect_report_body(data);
        cJSON* parsed = cJSON_Parse(body.c_str());
        ASSERT_NE(nullptr, parsed) << body.substr(0, 200);
        const cJSON* got = cJSON_GetObjectItem(parsed, "data");
        ASSERT_TRUE(cJSON_IsString(got));
        char* printed = cJSON_PrintUnformatted(data);
        const std::string want(printed);
        cJSON_free(printed);
        // The data read back is a prefix of the printed data, cut only when the escaped text exceeds 1023.
        EXPECT_EQ(0U, want.find(got->valuestring)) << d;
        const size_t escaped =
            body.size() -
            std::strlen("{\"data\":\"\",\"key\":\"\",\"record\":false,\"startTime\":0,\"endTime\":0}");
        EXPECT_LE(escaped, 1023U);
        if (want.size() < 300) {
            EXPECT_EQ(want, got->valuestring);
        }
        cJSON_Delete(parsed);
        cJSON_Delete(data);
    }
    // Through a result: the API double's stand-in receives the body.
    world_.answers = {R"({"Status":"processing","Actions":[{"command":"reportData","data":{"k":"v\"1"}},)"
                      R"({"command":"detectPicture","delay":60000}]})"};
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start());
    passes(1);
    ASSERT_EQ(1U, world_.reports.size());
    EXPECT_EQ(R"({"data":"{\"k\":\"v\\\"1\"}","key":"","record":false,"startTime":0,"endTime":0})",
              world_.reports[0]);
}

TEST(AiDetectConcurrency, OrderNeverWaitsForARunningPost)
{
    AiWorld world;
    ASSERT_EQ(OPRT_OK, start_on(&world));
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start());
    {
        std::lock_guard<std::mutex> lock(world.m);
        world.hold = true;
    }
    std::thread worker([] { ai_detect_pass(); });
    {
        std::unique_lock<std::mutex> lock(world.m);
        ASSERT_TRUE(world.cv.wait_for(lock, std::chrono::seconds(10), [&] { return world.in_post; }));
    }
    std::atomic<bool> ordered{false};
    std::thread mqtt([&] {
        ai_detect_order("aiAbort", "pic");
        ordered = true;
    });
    EXPECT_TRUE(ravu_test::wait_until([&] { return ordered.load(); })) << "the order waited for the post";
    {
        std::lock_guard<std::mutex> lock(world.m);
        world.hold = false;
    }
    world.cv.notify_all();
    worker.join();
    mqtt.join();
    ai_detect_pass();
    EXPECT_EQ(AI_DETECT_OFF, ai_detect_status());
    ravu_ipc_ai_detect_storage_exit();
    ai_detect_set_io(nullptr);
    w = nullptr;
}

// On its thread the service sleeps while nothing is under way: a fixed 100 ms
// pause took ten passes a second (and on this clock, whose sleeps return at
// once, it would spin). Motion wakes it to analyse; once the event is over it
// sleeps again, and the exit wakes it to end.
TEST(AiDetectThread, SleepsUntilMotionWakesIt)
{
    AiWorld world;
    world.hold = true; // the picture's post waits: the test sees the thread reach it
    ASSERT_EQ(OPRT_OK, start_on(&world, true));
    EXPECT_EQ(AI_DETECT_STOP, ai_detect_status());
    ASSERT_TRUE(ravu_test::wait_until([] { return ai_detect_thread_turns() > 0; }));
    EXPECT_LE(ravu_test::turns_in_a_second(ai_detect_thread_turns), ravu_test::kIdleTurnsPerWindow)
        << "the thread turns with no motion";

    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_MOTION));
    {
        std::unique_lock<std::mutex> lock(world.m);
        ASSERT_TRUE(world.cv.wait_for(lock, ravu_test::kHungRunLimit, [&] { return world.in_post; }));
        world.hold = false;
    }
    world.cv.notify_all();
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_stop());
    ASSERT_TRUE(ravu_test::wait_until([] { return ai_detect_status() == AI_DETECT_STOP; }));
    EXPECT_LE(ravu_test::turns_in_a_second(ai_detect_thread_turns), ravu_test::kIdleTurnsPerWindow)
        << "the thread turns after the motion ended";
    ravu_ipc_ai_detect_storage_exit();
    ai_detect_set_io(nullptr);
    w = nullptr;
}

} // namespace

} // namespace ai_detect_test
