// The engine's lifecycle and public calls: option limits, init and deinit,
// the connect token, the recent-offer registry, listen and connect, wake-up.
#include "common/loop_turns.h"
#include "common/loopback_namespace.h"
#include "common/tick_clock.h"
#include "engine_fixture.h"
#include "platform/mono_clock.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/engine/rtc_engine_test.h"

#include <dirent.h>

#include <atomic>
#include <cctype>
#include <thread>

namespace rtctest
{
namespace
{

int thread_count()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n - 2;
}

TEST(EngineOptions, ClampsAndFloors)
{
    ravu_p2p_rtc_options_t o{};
    o.max_channel_number = 12;
    o.max_session_number = 5000;
    o.video_bitrate_kbps = 100;
    for (uint32_t i = 0; i < 8; ++i) {
        o.send_buf_size[i] = 1000000;
        o.recv_buf_size[i] = 7;
    }
    ravu_p2p_rtc_apply_option_limits(&o);
    EXPECT_EQ(o.max_channel_number, 8u);
    EXPECT_EQ(o.max_session_number, 1024u);
    EXPECT_EQ(o.video_bitrate_kbps, 600u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(o.send_buf_size[i], 819200u) << i;
        EXPECT_EQ(o.recv_buf_size[i], (i == 1 || i == 3) ? 512000u : 51200u) << i;
    }

    // What the transfer module passes.
    ravu_p2p_rtc_options_t t{};
    t.max_channel_number = 4;
    t.video_bitrate_kbps = 8000;
    const uint32_t send[8] = {4096, 132422, 132422, 132422, 9, 9, 9, 9};
    const uint32_t recv[8] = {4096, 1024, 32768, 1024, 9, 9, 9, 9};
    memcpy(t.send_buf_size, send, sizeof(send));
    memcpy(t.recv_buf_size, recv, sizeof(recv));
    ravu_p2p_rtc_apply_option_limits(&t);
    EXPECT_EQ(t.video_bitrate_kbps, 4000u);
    const uint32_t want_send[8] = {51200, 512000, 132422, 512000, 0, 0, 0, 0};
    const uint32_t want_recv[8] = {51200, 512000, 51200, 512000, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(t.send_buf_size[i], want_send[i]) << i;
        EXPECT_EQ(t.recv_buf_size[i], want_recv[i]) << i;
    }
}

// Every call that needs the engine, as (name, call) rows.
struct Call {
    const char* name;
    int (*fn)();
};
const Call kCalls[] = {
    {"reset", [] { return ravu_p2p_rtc_reset("x"); }},
    {"connect_break", [] { return ravu_p2p_rtc_connect_break(); }},
    {"listen_break", [] { return ravu_p2p_rtc_listen_break(); }},
    {"listen", [] { return ravu_p2p_rtc_listen(); }},
    {"connect", [] { return ravu_p2p_rtc_connect("peer", "{}", 2, "t", 0, 1000); }},
    {"close", [] { return ravu_p2p_rtc_close(1, 0); }},
    {"set_remote_online", [] { return ravu_p2p_rtc_set_remote_online("peer"); }},
    {"set_signaling", [] { return ravu_p2p_rtc_set_signaling("p", "{}", 2); }},
    {"set_signaling_v2", [] { return ravu_p2p_rtc_set_signaling_v2("p", "{}", 2, "u"); }},
    {"check", [] { return ravu_p2p_rtc_check(1); }},
    {"session_info",
     [] {
         ravu_p2p_rtc_session_info_t info{};
         return ravu_p2p_rtc_get_session_info(1, &info);
     }},
    {"user_string",
     [] {
         char out[8];
         return ravu_p2p_rtc_get_signaling_user_string("p", "{}", 2, out, sizeof(out));
     }},
};

TEST(EngineLifecycle, InitDeinitRepeatedAndCallsOutsideFail)
{
    ravu_p2p_rtc_set_session_ops(scripted_session_ops());
    SessionScript::get().reset();
    EXPECT_EQ(ravu_p2p_rtc_deinit(), 0);
    for (const Call& c : kCalls) {
        EXPECT_EQ(c.fn(), -1) << "before init: " << c.name;
    }
    for (int round = 0; round < 3; ++round) {
        ravu_p2p_rtc_options_t first = engine_options("dev1");
        ASSERT_EQ(ravu_p2p_rtc_init(&first), 0);
        // A second init keeps the first options: signalling to "dev1" still counts as ours.
        ravu_p2p_rtc_options_t second = engine_options("dev2");
        EXPECT_EQ(ravu_p2p_rtc_init(&second), 0);
        EXPECT_EQ(set_signaling(signaling(hdr("life" + std::to_string(round)), offer_msg())), 0);
        EXPECT_TRUE(ravu_test::wait_until([&] { return SessionScript::get().count() == size_t(round + 1); }));
        const int during = thread_count();
        EXPECT_EQ(ravu_p2p_rtc_deinit(), 0);
        // The engine's four threads are gone. Under qemu-user a joined thread
        // may still be listed in /proc for a moment after the join returns.
        EXPECT_TRUE(ravu_test::wait_until([&] { return thread_count() == during - 4; }))
            << thread_count() << " threads, " << during - 4 << " expected";
    }
    for (const Call& c : kCalls) {
        EXPECT_EQ(c.fn(), -1) << "after deinit: " << c.name;
    }
    EXPECT_EQ(ravu_p2p_rtc_get_version(), 0xF4030301u);
    EXPECT_EQ(ravu_p2p_rtc_get_skill(), 3);
}

// A process that never calls deinit still exits clean under the sanitizers:
// the engine's threads are stopped at exit before what they use is freed. The
// child runs the engine with a session and a busy worker, then just returns.
TEST(EngineLifecycle, ProcessThatNeverDeinitsExitsClean)
{
    constexpr const char* kChild = "RAVU_RTC_NO_DEINIT_CHILD";
    if (std::getenv(kChild) == nullptr) {
        for (int run = 0; run < 3; ++run) {
            int rc = -1;
            const std::string out = ravu_test::run_command(
                "timeout 60 " +
                    ravu_test::self_command("EngineLifecycle.ProcessThatNeverDeinitsExitsClean",
                                            std::string(kChild) + "=1") +
                    " 2>&1",
                &rc);
            ASSERT_EQ(rc, 0) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
            EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
            EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        }
        return;
    }
    ravu_p2p_rtc_test_set_loop_timer_ms(1);
    ravu_p2p_rtc_set_session_ops(scripted_session_ops());
    // What the callbacks fill is made before the engine, as an application's
    // would be: it outlives the engine's stop at exit.
    SessionScript::get().reset();
    Collector::get().clear();
    ravu_p2p_rtc_options_t o = engine_options("dev1");
    ASSERT_EQ(ravu_p2p_rtc_init(&o), 0);
    ASSERT_EQ(set_signaling(signaling(hdr("left-open"), offer_msg())), 0);
    ASSERT_TRUE(ravu_test::wait_until([] { return SessionScript::get().count() == 1; }));
    // Work queued for every thread as the process ends.
    for (int i = 0; i < 20; ++i) {
        set_signaling(signaling(hdr("late" + std::to_string(i)), offer_msg()));
    }
}

bool alnum_of_length(const cJSON* session, const char* name, size_t len)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(session, name);
    if (!cJSON_IsString(v) || strlen(v->valuestring) != len) {
        return false;
    }
    for (const char* p = v->valuestring; *p != '\0'; ++p) {
        if (isalnum(static_cast<unsigned char>(*p)) == 0) {
            return false;
        }
    }
    return true;
}

TEST(EngineToken, ParseTable)
{
    struct Row {
        const char* token;
        int randomize;
        bool parses;
        bool random; // the four credentials replaced by random ones
    };
    const Row rows[] = {
        {R"({"ices":[]})", 0, true, true},
        {R"({"ices":[],"session":{"sessionId":"aaaa","icePassword":"bbbbbbbb","iceUfrag":"cccc","aesKey":"dddd"}})",
         0, true, false},
        {R"({"ices":[],"session":{"sessionId":"aaaa","icePassword":"bbbbbbbb","iceUfrag":"cccc","aesKey":"dddd"}})",
         1, true, true},
        {R"({"session":"text"})", 0, false, false},
        {R"({"session":{"sessionId":"a","icePassword":"b","iceUfrag":7,"aesKey":"d"}})", 0, false, false},
        {R"([1,2])", 0, false, false},
        {"not json", 1, false, false},
    };
    for (const Row& r : rows) {
        cJSON* tree = ravu_p2p_rtc_parse_token(r.token, r.randomize);
        ASSERT_EQ(tree != nullptr, r.parses) << r.token;
        if (tree == nullptr) {
            continue;
        }
        const cJSON* s = cJSON_GetObjectItemCaseSensitive(tree, "session");
        const bool had_session = strstr(r.token, "session") != nullptr;
        const size_t lens[4] = {had_session ? 4u : 32u, had_session ? 8u : 24u, 4u, had_session ? 4u : 32u};
        const char* names[4] = {"sessionId", "icePassword", "iceUfrag", "aesKey"};
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(alnum_of_length(s, names[i], lens[i])) << r.token << " " << names[i];
            const std::string v = cJSON_GetObjectItemCaseSensitive(s, names[i])->valuestring;
            const bool placeholder = v.find_first_not_of(v[0]) == std::string::npos; // "xxxx", "aaaa"
            EXPECT_EQ(!placeholder, r.random) << r.token << " " << names[i] << " " << v;
        }
        cJSON_Delete(tree);
    }
}

class EngineRegistry : public EngineTest
{
protected:
    void TearDown() override
    {
        EngineTest::TearDown();
        plat_tick_set_offset(0);
    }
    void offer(const std::string& id, const char* from = "app1", const char* user = nullptr)
    {
        Header h = hdr(id);
        h.from = from;
        const std::string text = signaling(h, offer_msg());
        if (user == nullptr) {
            ASSERT_EQ(set_signaling(text), 0);
        } else {
            ASSERT_EQ(
                ravu_p2p_rtc_set_signaling_v2("app1", text.c_str(), static_cast<int>(text.size()), user), 0);
        }
    }
    std::string user_string(const std::string& id)
    {
        const std::string text = signaling(hdr(id), "{}");
        char out[64] = "junk";
        EXPECT_EQ(ravu_p2p_rtc_get_signaling_user_string("app1", text.c_str(), 0, out, sizeof(out)), 0);
        return out;
    }
    static bool sessions(size_t n)
    {
        return ravu_test::wait_until([n] { return SessionScript::get().count() == n; });
    }
};

// The registry is keyed by session id alone, so an offer of a known id from
// another peer shows whether the registry still holds the id: known, it is
// taken for a repeat and makes no session; forgotten, it makes one.
TEST_F(EngineRegistry, RepeatsEvictionAgeAndUserStrings)
{
    // Every id is added at the reading the clock stands at, so the age bound
    // is met to the millisecond below.
    ravu_test::StillTick still;
    offer("r0", "app1", "user-zero");
    ASSERT_TRUE(sessions(1));
    EXPECT_EQ(user_string("r0"), "user-zero");
    EXPECT_EQ(user_string("unknown"), "");
    for (int i = 1; i <= 19; ++i) {
        offer("r" + std::to_string(i));
    }
    ASSERT_TRUE(sessions(20));
    // The 20th id evicted the oldest.
    EXPECT_EQ(user_string("r0"), "");
    offer("r5", "app2"); // still among the newest 19: a repeat
    offer("r0", "app2"); // evicted: a new session
    ASSERT_TRUE(sessions(21));
    EXPECT_STREQ(SessionScript::get().snapshot()[20].params.session_id, "r0");

    // One millisecond short of 600 s an add forgets nothing: r6 is still a repeat.
    plat_tick_set_offset(599999);
    offer("r6", "app2");
    offer("young");
    ASSERT_TRUE(sessions(22));
    EXPECT_STREQ(SessionScript::get().snapshot()[21].params.session_id, "young");
    // 600 s on, the next add forgets every id of that age.
    plat_tick_set_offset(600000);
    offer("fresh");
    offer("r6", "app2");
    ASSERT_TRUE(sessions(24));
    EXPECT_STREQ(SessionScript::get().snapshot()[23].params.session_id, "r6");
}

TEST_F(EngineTest, ListenBreakFailedSessionsAndStreaming)
{
    // A blocked listen returns -16 after a break.
    std::atomic<int> result{0};
    std::thread waiter([&] { result = ravu_p2p_rtc_listen(); });
    ASSERT_EQ(ravu_p2p_rtc_listen_break(), 0);
    waiter.join();
    EXPECT_EQ(result, -16);

    // A session failing before STREAM is closed by listen and never returned.
    result = 0;
    std::thread listener([&] { result = ravu_p2p_rtc_listen(); });
    ASSERT_EQ(set_signaling(signaling(hdr("fails"), offer_msg())), 0);
    const int32_t failing = wait_session(1);
    script().command(failing, 2);
    ASSERT_TRUE(ravu_test::wait_until([&] { return script().snapshot()[0].destroyed; }));
    EXPECT_EQ(script().snapshot()[0].close_reason_local, 0);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(set_signaling(signaling(hdr("streams"), offer_msg())), 0);
    const int32_t streaming = wait_session(2);
    script().command(streaming, 1);
    listener.join();
    EXPECT_EQ(result, streaming);

    ravu_p2p_rtc_session_info_t info{};
    ASSERT_EQ(ravu_p2p_rtc_get_session_info(streaming, &info), 0);
    EXPECT_EQ(info.handle, streaming);
    EXPECT_EQ(info.connection_type, ravu_p2p_rtc_connection_type_p2p);
    EXPECT_STREQ(info.session_id, "streams");
    EXPECT_STREQ(info.trace_id, "trace-1");
    EXPECT_STREQ(info.audio_codec.name, "PCMU");
    EXPECT_STREQ(info.video_codec.name, "H264");
    EXPECT_EQ(ravu_p2p_rtc_check(streaming), 0);
    script().recv_closed = true;
    EXPECT_EQ(ravu_p2p_rtc_check(streaming), -13);
    ravu_p2p_rtc_session_info_t untouched{};
    untouched.handle = 77;
    EXPECT_EQ(ravu_p2p_rtc_get_session_info(streaming + 100, &untouched), -11);
    EXPECT_EQ(untouched.handle, 77);
    EXPECT_EQ(ravu_p2p_rtc_check(streaming + 100), -11);
}

const char kToken[] =
    R"({"ices":[{"urls":"stun:192.0.2.10:3478"}],"session":{"uid":"u","devId":"d","sessionId":"c1","iceUfrag":"abcd","icePassword":"0123456789abcdefghijklmn","aesKey":"00112233445566778899aabbccddeeff"}})";

int connect(const char* token, int timeout_ms = 1000)
{
    return ravu_p2p_rtc_connect("peer", token, static_cast<int>(strlen(token)), "trace-c", 0, timeout_ms);
}

TEST_F(EngineTest, ConnectResults)
{
    EXPECT_EQ(connect("{not a token"), -5);

    // Streams: the handle; the session was made with the token's credentials.
    std::atomic<int> result{0};
    std::thread caller([&] { result = connect(kToken); });
    const int32_t handle = wait_session(1);
    const ScriptedRecord rec = script().snapshot()[0];
    EXPECT_STREQ(rec.params.session_id, "c1");
    EXPECT_STREQ(rec.params.ice_ufrag, "abcd");
    EXPECT_STREQ(rec.params.aes_key, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(rec.params.callee, 0);
    EXPECT_EQ(rec.params.connect_timeout_ms, 1000u);
    script().command(handle, 1);
    caller.join();
    EXPECT_EQ(result, handle);

    // Fails: -3 and the session is given back.
    std::string token2 = kToken;
    token2.replace(token2.find("\"c1\""), 4, "\"c2\"");
    std::thread caller2([&] { result = connect(token2.c_str()); });
    const int32_t h2 = wait_session(2);
    script().command(h2, 2);
    caller2.join();
    EXPECT_EQ(result, -3);
    EXPECT_TRUE(ravu_test::wait_until([&] { return script().snapshot()[1].destroyed; }));

    // Refused creation: -3 at once, on a clock that never reaches the time-out.
    ravu_test::StillTick still;
    const uint64_t start = plat_monotonic_ms();
    script().refuse_reason = 12;
    std::string token3 = kToken;
    token3.replace(token3.find("\"c1\""), 4, "\"c3\"");
    EXPECT_EQ(connect(token3.c_str(), 30000), -3);
    EXPECT_EQ(plat_monotonic_ms(), start);
}

// Wakes every accept waiter: a break's record is pushed (listen takes it).
void wake_accept_waiters()
{
    ASSERT_EQ(ravu_p2p_rtc_listen_break(), 0);
    ASSERT_EQ(ravu_p2p_rtc_listen(), -16);
}

// A session that never answers: connect waits its time-out plus 5 s on the
// library clock, judged 1 ms before and at it.
TEST_F(EngineTest, ConnectTimesOutOnTheLibraryClock)
{
    ravu_test::StillTick still;
    const uint64_t start = plat_monotonic_ms();
    std::atomic<int> result{0};
    std::atomic<uint64_t> returned_at{0};
    std::thread caller([&] {
        result = connect(kToken, 1000);
        returned_at = plat_monotonic_ms();
    });
    wait_session(1);
    plat_tick_set_offset(plat_tick_get_offset() + 5999);
    // Read after the move: a check counted from here on read 5999.
    const uint64_t checks = ravu_p2p_rtc_test_deadline_checks();
    wake_accept_waiters();
    // The wait read the clock 1 ms before its deadline and went on waiting;
    // one that ended early never counts this check.
    ASSERT_TRUE(ravu_test::wait_until([&] { return ravu_p2p_rtc_test_deadline_checks() > checks; }));
    EXPECT_EQ(result, 0);
    plat_tick_set_offset(plat_tick_get_offset() + 1);
    wake_accept_waiters();
    caller.join();
    EXPECT_EQ(result, -3);
    EXPECT_EQ(returned_at, start + 6000) << "the wait ended before its deadline";
}

TEST(EngineWakeup, EveryCallWakesTheSleepingLoop)
{
    ravu_p2p_rtc_set_session_ops(scripted_session_ops());
    SessionScript::get().reset();
    ravu_p2p_rtc_test_set_loop_timer_ms(3600 * 1000);
    ravu_p2p_rtc_options_t o = engine_options();
    ASSERT_EQ(ravu_p2p_rtc_init(&o), 0);
    // With the timer stretched to an hour, only the wake-up ends the loop's sleep.
    ASSERT_EQ(set_signaling(signaling(hdr("w1"), offer_msg())), 0);
    const int32_t handle = [] {
        int32_t h = 0;
        ravu_test::wait_until([&] {
            auto r = SessionScript::get().snapshot();
            return !r.empty() && (h = r[0].handle) != 0;
        });
        return h;
    }();
    ASSERT_NE(handle, 0);
    ASSERT_EQ(ravu_p2p_rtc_close(handle, 7), 0);
    EXPECT_TRUE(ravu_test::wait_until([] { return SessionScript::get().snapshot()[0].close_reason == 4; }));
    // Wake-ups sent back to back, before the loop ran, still bring each message.
    for (const char* id : {"w2", "w3", "w4"}) {
        ASSERT_EQ(set_signaling(signaling(hdr(id), offer_msg())), 0);
    }
    EXPECT_TRUE(ravu_test::wait_until([] { return SessionScript::get().count() == 4; }));
    ravu_p2p_rtc_deinit();
    ravu_p2p_rtc_test_set_loop_timer_ms(0);
}

std::atomic<int> g_passes{0};
std::atomic<int> g_pass_wants{0};

int count_pass()
{
    ++g_passes;
    return g_pass_wants;
}

// The application's on_pass runs at each pass of the loop; while it asks for
// it, the loop passes on its media rhythm with nothing else to wake it, and
// once it no longer does, a wake brings one pass and the loop sleeps again.
TEST(EngineWakeup, OnPassKeepsTheMediaRhythmOnlyWhileItAsks)
{
    ravu_p2p_rtc_set_session_ops(scripted_session_ops());
    SessionScript::get().reset();
    ravu_p2p_rtc_test_set_loop_timer_ms(3600 * 1000);
    g_pass_wants = 1;
    ravu_p2p_rtc_options_t o = engine_options();
    o.cb.on_pass = count_pass;
    ASSERT_EQ(ravu_p2p_rtc_init(&o), 0);
    const int start = g_passes;
    EXPECT_TRUE(ravu_test::wait_until([&] { return g_passes >= start + 10; })) << "no rhythm while asked";
    g_pass_wants = 0;
    ravu_p2p_rtc_wake(); // the pass that learns it
    const int quiet = g_passes;
    ASSERT_TRUE(ravu_test::wait_until([&] { return g_passes > quiet; }));
    EXPECT_LE(ravu_test::turns_in_a_second([] { return static_cast<uint64_t>(g_passes.load()); }),
              ravu_test::kIdleTurnsPerWindow)
        << "the loop keeps passing after on_pass stopped asking";
    const int before = g_passes;
    ravu_p2p_rtc_wake();
    EXPECT_TRUE(ravu_test::wait_until([&] { return g_passes > before; })) << "a wake brings no pass";
    ravu_p2p_rtc_deinit();
    ravu_p2p_rtc_test_set_loop_timer_ms(0);
}

} // namespace
} // namespace rtctest
