// The browser-session service over the real ring buffer, a recording engine
// and a fake module channel: slots and private mode, the start hook, frames
// from the first SPS, the stream switch, talkback to the application, the
// module-message table with its replies, and the end of a session.
#include "../common/thread_state.h"
#include "../common/wait_until.h"
#include "../media/log_capture.h"
#include "device/ipc/moto_mqtt.h"
#include "media/ring/ring_buffer.h"
#include "media_fixture.h"
#include "rtc/transfer/browser/webrtc_session.h"
#include "webrtc_pass_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace webrtc_session_test
{

namespace
{

using mediatest::annexb_unit;
using mediatest::Bytes;

constexpr INT_T kMain = 0;
constexpr INT_T kSub = 1;
constexpr INT_T kAudio = 9;

// What the fake engine, the event callback, the talkback callback and the
// module channel saw.
struct World {
    std::mutex m;
    std::map<int, std::vector<Bytes>> video; // by handle
    std::map<int, int> audio_frames;
    std::map<int, std::deque<int>> talk; // lengths recv_frame gives, by handle
    std::vector<int> closed;
    std::vector<std::pair<int, std::vector<int>>> events;
    std::vector<std::pair<UINT_T, std::string>> talkback;     // codec info, bytes
    std::vector<std::pair<std::string, std::string>> replies; // moto id, text
    std::map<int, int> refuse_sends;
    std::set<int> left; // handles whose peer left
    int checks = 0;     // peer checks asked
};
World* g_world = nullptr;

int fake_send(int handle, ravu_p2p_rtc_frame_t* f)
{
    std::lock_guard<std::mutex> lock(g_world->m);
    if (const int refuse = g_world->refuse_sends[handle]; refuse != 0) {
        return refuse < 0 ? refuse : -13; // 1: the channel closed
    }
    if (f->frame_type == ravu_p2p_rtc_frame_type_audio) {
        ++g_world->audio_frames[handle];
    } else {
        Bytes b(f->buf, f->buf + f->len);
        b.push_back(static_cast<uint8_t>(f->frame_type));
        g_world->video[handle].push_back(b);
    }
    return 0;
}

int fake_recv(int handle, ravu_p2p_rtc_frame_t* f)
{
    std::lock_guard<std::mutex> lock(g_world->m);
    auto& q = g_world->talk[handle];
    if (q.empty()) {
        return 0;
    }
    const int n = q.front();
    q.pop_front();
    memset(f->buf, 0x7f, static_cast<size_t>(n));
    f->len = static_cast<uint32_t>(n);
    return n;
}

int fake_close(int handle, int reason)
{
    std::lock_guard<std::mutex> lock(g_world->m);
    g_world->closed.push_back(handle * 1000 + reason);
    return 0;
}

int fake_check(int handle)
{
    std::lock_guard<std::mutex> lock(g_world->m);
    ++g_world->checks;
    return g_world->left.count(handle) != 0 ? -13 : 0;
}

INT_T on_event(TRANSFER_EVENT_E event, VOID_T* args)
{
    std::lock_guard<std::mutex> lock(g_world->m);
    std::vector<int> a;
    if (event == TRANS_LIVE_VIDEO_STOP) {
        const auto* v = static_cast<C2C_TRANS_CTRL_VIDEO_START*>(args);
        a = {static_cast<int>(v->channel), static_cast<int>(v->type)};
    } else {
        a = {*static_cast<INT_T*>(args)};
    }
    g_world->events.emplace_back(event, a);
    return 0;
}

VOID_T on_talkback(TRANSFER_AUDIO_FRAME_S* f, UINT_T no)
{
    std::lock_guard<std::mutex> lock(g_world->m);
    const UINT_T info = static_cast<UINT_T>(f->audio_codec) * 1000000 + f->audio_sample * 100 +
                        f->audio_databits + f->audio_channel * 10 + no * 1000000000u;
    g_world->talkback.emplace_back(info, std::string(reinterpret_cast<char*>(f->p_audio_buf), f->buf_len));
}

OPERATE_RET on_publish(const CHAR_T* moto, UINT_T protocol, const CHAR_T* data)
{
    std::lock_guard<std::mutex> lock(g_world->m);
    g_world->replies.emplace_back(std::string(moto) + "/" + std::to_string(protocol), data);
    return OPRT_OK;
}

UINT64_T ring_now()
{
    return 1000;
}

Bytes concat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

class WebrtcSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_world = &world_;
        ravu_ipc_ring_buffer_set_time_hooks(nullptr, ring_now);
        for (INT_T ch : {kMain, kSub}) {
            ASSERT_EQ(ravu_ipc_ring_buffer_init(ch, 512, 25, 4, nullptr), 0);
        }
        ASSERT_EQ(ravu_ipc_ring_buffer_init(kAudio, 64, 25, 4, nullptr), 0);
        const WEBRTC_ENGINE_OPS_S ops{fake_send, fake_recv, fake_close, fake_check,
                                      ravu_test::WebrtcPassDriver::wake};
        ravu_ipc_webrtc_set_engine_ops(&ops);
        IPC_MEDIA_INFO_S info{};
        info.audio_codec[kAudio] = RAVU_CODEC_AUDIO_PCM;
        info.audio_sample[kAudio] = 8000;
        MotoMqttReset();
        moto_ = GetMotoMqttInstance();
        saved_publish_ = moto_->PublishMqttMsg;
        moto_->PublishMqttMsg = on_publish;
        ravu_ipc_webrtc_audio_init(on_talkback, on_event, &info);
        ravu_ipc_webrtc_init(nullptr);
        __webRtc_play_pause_set(0);
    }
    void TearDown() override
    {
        ravu_ipc_webrtc_stop();
        EXPECT_TRUE(ravu_test::wait_until([] { return alive() == 0; }));
        const RAVU_WEBRTC_CALLBACK none{};
        ravu_ipc_webrtc_init(&none);
        ravu_ipc_webrtc_set_engine_ops(nullptr);
        moto_->PublishMqttMsg = saved_publish_;
        MotoMqttReset();
        ravu_ipc_ring_buffer_stop();
        ravu_ipc_ring_buffer_uninit();
        ravu_ipc_ring_buffer_set_time_hooks(nullptr, nullptr);
        g_world = nullptr;
        cJSON_Delete(last_reply_);
    }
    static INT_T alive()
    {
        INT_T n = -1;
        ravu_ipc_webrtc_alive_cnt(&n);
        return n;
    }
    static void append(INT_T ch, const Bytes& b, MEDIA_FRAME_TYPE_E type)
    {
        ASSERT_EQ(ravu_ipc_ring_buffer_append_data(ch, b.data(), static_cast<UINT_T>(b.size()), type, 0), 0);
    }
    size_t video_count(int handle)
    {
        std::lock_guard<std::mutex> lock(world_.m);
        return world_.video[handle].size();
    }
    Bytes video_at(int handle, size_t i)
    {
        std::lock_guard<std::mutex> lock(world_.m);
        return world_.video[handle].at(i);
    }
    // The resCode of the reply to a request, or -99 when none came.
    int request(const std::string& type, const std::string& session, int value, const std::string& tid = "t1")
    {
        const size_t before = replies();
        cJSON* data = cJSON_CreateObject();
        cJSON* header = cJSON_AddObjectToObject(data, "header");
        const std::pair<const char*, std::string> members[] = {
            {"type", type},       {"from", "app9"}, {"to", "dev1"},        {"sessionId", session},
            {"moto_id", "moto7"}, {"tid", tid},     {"sub_dev_id", "sub1"}};
        for (const auto& [k, v] : members) {
            cJSON_AddStringToObject(header, k, v.c_str());
        }
        cJSON_AddNumberToObject(cJSON_AddObjectToObject(data, "msg"), "cmdValue", value);
        ravu_ipc_webrtc_parse(data);
        cJSON_Delete(data);
        if (replies() == before) {
            return -99;
        }
        std::lock_guard<std::mutex> lock(world_.m);
        EXPECT_EQ(world_.replies.back().first, "moto7/312");
        cJSON_Delete(last_reply_);
        last_reply_ = cJSON_Parse(world_.replies.back().second.c_str());
        const cJSON* code = cJSON_GetObjectItem(cJSON_GetObjectItem(last_reply_, "msg"), "resCode");
        const int rc = cJSON_IsNumber(code) ? code->valueint : -98;
        return rc;
    }
    size_t replies()
    {
        std::lock_guard<std::mutex> lock(world_.m);
        return world_.replies.size();
    }
    std::vector<std::pair<int, std::vector<int>>> events()
    {
        std::lock_guard<std::mutex> lock(world_.m);
        return world_.events;
    }

    World world_;
    ravu_test::WebrtcPassDriver passes_; // the engine loop's passes
    MOTO_MQTT_T* moto_ = nullptr;
    OPERATE_RET (*saved_publish_)(const CHAR_T*, UINT_T, const CHAR_T*) = nullptr;
    cJSON* last_reply_ = nullptr;
};

TEST_F(WebrtcSession, FourSlotsPrivateModeAndTheEnd)
{
    for (int h = 1; h <= 4; ++h) {
        ASSERT_EQ(ravu_ipc_webrtc_create_session(h, ("s" + std::to_string(h)).c_str()), 0);
    }
    EXPECT_EQ(ravu_ipc_webrtc_create_session(5, "s5"), -1); // no slot, no thread
    EXPECT_EQ(alive(), 4);
    EXPECT_EQ(ravu_ipc_webrtc_alive_cnt(nullptr), -2);

    // A session took the speaker at its start; pausing ends every session.
    ASSERT_TRUE(ravu_test::wait_until([&] { return !events().empty(); }));
    __webRtc_play_pause_set(1);
    ASSERT_TRUE(ravu_test::wait_until([] { return alive() == 0; }));
    EXPECT_EQ(ravu_ipc_webrtc_create_session(6, "s6"), -1); // private mode
    EXPECT_EQ(alive(), 0);

    std::vector<std::pair<int, std::vector<int>>> seen = events();
    int starts = 0;
    int speaker_stops = 0;
    int video_stops = 0;
    for (const auto& [event, args] : seen) {
        starts += event == TRANS_SPEAKER_START ? 1 : 0;
        speaker_stops += event == TRANS_SPEAKER_STOP ? 1 : 0;
        if (event == TRANS_LIVE_VIDEO_STOP) {
            ++video_stops;
            EXPECT_EQ(args, (std::vector<int>{10, 2}));
        } else {
            EXPECT_EQ(args, std::vector<int>{2});
        }
    }
    // Whoever took the speaker gave it back at its end.
    EXPECT_GE(starts, 1);
    EXPECT_EQ(speaker_stops, starts);
    EXPECT_EQ(video_stops, 4);
    {
        std::lock_guard<std::mutex> lock(world_.m);
        std::sort(world_.closed.begin(), world_.closed.end());
        EXPECT_EQ(world_.closed, (std::vector<int>{1200, 2200, 3200, 4200}));
    }

    __webRtc_play_pause_set(0);
    EXPECT_EQ(ravu_ipc_webrtc_create_session(7, "s7"), 0);
}

TEST_F(WebrtcSession, RefusedStartClosesTheSessionAndFreesItsSlot)
{
    static std::atomic<int> asked{0};
    asked = 0;
    const RAVU_WEBRTC_CALLBACK refuse{nullptr, [](VOID_T*, INT_T) -> INT_T { return ++asked, 1; }, nullptr};
    ravu_ipc_webrtc_init(&refuse);
    for (int h = 1; h <= 5; ++h) {
        ASSERT_EQ(ravu_ipc_webrtc_create_session(h, "s"), 0) << h;
        ASSERT_TRUE(ravu_test::wait_until([&] { return asked == h && alive() == 0; })) << h;
    }
    std::lock_guard<std::mutex> lock(world_.m);
    EXPECT_EQ(world_.closed, (std::vector<int>{1200, 2200, 3200, 4200, 5200}));
}

TEST_F(WebrtcSession, SendsFromTheFirstSpsAndSwitchesStreamAtAnIFrame)
{
    const Bytes sps = annexb_unit(0x67, 12);
    append(kSub, annexb_unit(0x41, 300), E_VIDEO_PB_FRAME); // before any SPS: never sent
    ASSERT_EQ(ravu_ipc_webrtc_create_session(1, "w1"), 0);
    ASSERT_TRUE(ravu_test::wait_until([&] { return !events().empty(); }));
    append(kSub, annexb_unit(0x41, 310), E_VIDEO_PB_FRAME);
    append(kSub, concat(sps, annexb_unit(0x65, 2000)), E_VIDEO_I_FRAME);
    append(kSub, annexb_unit(0x41, 320), E_VIDEO_PB_FRAME);
    const Bytes pcm(320, 0x10);
    append(kAudio, pcm, E_AUDIO_FRAME);
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(1) >= 2; }));
    EXPECT_EQ(video_at(1, 0)[4], 0x67);
    EXPECT_EQ(video_at(1, 0).back(), ravu_p2p_rtc_frame_type_video_i);
    EXPECT_EQ(video_at(1, 1).size(), 5u + 320u);
    EXPECT_EQ(video_at(1, 1).back(), ravu_p2p_rtc_frame_type_video_p);

    // The same stream again restarts nothing; the main stream starts at its I-frame.
    EXPECT_EQ(request("resolution", "w1", 1), 0);
    append(kMain, annexb_unit(0x41, 500), E_VIDEO_PB_FRAME);
    append(kMain, concat(sps, annexb_unit(0x65, 3000)), E_VIDEO_I_FRAME);
    EXPECT_EQ(request("resolution", "w1", 0), 0);
    append(kMain, annexb_unit(0x41, 700), E_VIDEO_PB_FRAME);
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(1) >= 4; }));
    EXPECT_EQ(video_at(1, 2).size(), sps.size() + 3004u + 1u); // frames carry their type behind
    EXPECT_EQ(video_at(1, 3).size(), 704u + 1u);
}

// Starting the other stream at its newest I-frame would send the frames
// since at once, stamped behind the ones already sent; the switch waits for
// the next I-frame and the current stream goes on until then.
TEST_F(WebrtcSession, SwitchWaitsForTheOtherStreamsNextIFrame)
{
    const Bytes sps = annexb_unit(0x67, 12);
    ASSERT_EQ(ravu_ipc_webrtc_create_session(1, "w1"), 0);
    ASSERT_TRUE(ravu_test::wait_until([&] { return !events().empty(); }));
    append(kSub, concat(sps, annexb_unit(0x65, 2000)), E_VIDEO_I_FRAME);
    append(kMain, concat(sps, annexb_unit(0x65, 3000)), E_VIDEO_I_FRAME); // older than the wish
    append(kMain, annexb_unit(0x41, 500), E_VIDEO_PB_FRAME);
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(1) >= 1; }));

    EXPECT_EQ(request("resolution", "w1", 0), 0);
    append(kSub, annexb_unit(0x41, 320), E_VIDEO_PB_FRAME);
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(1) >= 2; }));
    EXPECT_EQ(video_at(1, 1).size(), 324u + 1u) << "the sub stream goes on until the switch";
    append(kMain, annexb_unit(0x41, 510), E_VIDEO_PB_FRAME);
    append(kMain, concat(sps, annexb_unit(0x65, 3100)), E_VIDEO_I_FRAME);
    append(kMain, annexb_unit(0x41, 520), E_VIDEO_PB_FRAME);
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(1) >= 4; }));
    EXPECT_EQ(video_at(1, 2).size(), sps.size() + 3104u + 1u) << "the main stream starts at the new I-frame";
    EXPECT_EQ(video_at(1, 3).size(), 524u + 1u);
    EXPECT_EQ(video_count(1), 4u);
}

TEST_F(WebrtcSession, ModuleMessagesAreAppliedAndAnswered)
{
    // A frame each session sends once its loop runs, that is once its own
    // speaker request at the start is behind it.
    append(kSub, concat(annexb_unit(0x67, 12), annexb_unit(0x65, 100)), E_VIDEO_I_FRAME);
    ASSERT_EQ(ravu_ipc_webrtc_create_session(1, "w1"), 0);
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(1) >= 1; }));
    ASSERT_EQ(events().size(), 1u); // w1 took the speaker at its start
    EXPECT_EQ(events()[0].first, TRANS_SPEAKER_START);
    ASSERT_EQ(ravu_ipc_webrtc_create_session(2, "w2"), 0);
    // w2 must have been refused at its start before w1 frees the speaker below,
    // else w2 takes it by itself and its own request is refused as a second start.
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(2) >= 1; }));

    const struct {
        const char* type;
        const char* session;
        int value;
        int res_code;
    } rows[] = {
        {"speaker", "w2", 1, -1}, // w1 holds the speaker
        {"speaker", "w2", 0, -1}, // not the owner
        {"speaker", "w1", 0, 0},  {"speaker", "w2", 1, 0}, {"mic", "w1", 1, 0},
        {"video", "w1", 0, 0},    {"zoom", "w1", 3, 0}, // unknown action
        {"mic", "nobody", 1, -1},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(request(r.type, r.session, r.value), r.res_code)
            << r.type << " " << r.session << " " << r.value;
    }

    // Quotes and backslashes stay data; from and to come back swapped.
    const std::string tid = "a\"b\\c";
    ASSERT_EQ(request("mic", "w1", 0, tid), 0);
    const cJSON* header = cJSON_GetObjectItem(last_reply_, "header");
    EXPECT_STREQ(cJSON_GetObjectItem(header, "tid")->valuestring, tid.c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(header, "from")->valuestring, "dev1");
    EXPECT_STREQ(cJSON_GetObjectItem(header, "to")->valuestring, "app9");

    // A request without cmdValue gets no reply.
    const size_t before = replies();
    cJSON* data = cJSON_Parse(R"({"header":{"type":"mic","from":"a","to":"b","sessionId":"w1","moto_id":"m",)"
                              R"("tid":"t","sub_dev_id":"s"},"msg":{}})");
    ravu_ipc_webrtc_parse(data);
    cJSON_Delete(data);
    ravu_ipc_webrtc_parse(nullptr);
    EXPECT_EQ(replies(), before);
}

// The module message is logged with its secrets masked: the SDP carries the
// media key and ICE password, "auth" the caller's token.
TEST_F(WebrtcSession, ModuleMessageLogMasksItsSecrets)
{
    media_test::LogCapture log;
    cJSON* data =
        cJSON_Parse(R"({"header":{"type":"mic","from":"a","to":"b","sessionId":"w1","moto_id":"m",)"
                    R"("tid":"t","sub_dev_id":"s"},"msg":{"sdp":"v=0\r\na=aes-key:HS-key\r\n",)"
                    R"("auth":"HS-auth","session":{"sessionKey":"HS-sk","p2p_password":"HS-pw"}}})");
    ASSERT_NE(nullptr, data);
    ravu_ipc_webrtc_parse(data);
    cJSON_Delete(data);
    const std::string text = media_test::LogCapture::text();
    EXPECT_NE(std::string::npos, text.find(R"("auth":"******")")) << text;
    EXPECT_EQ(std::string::npos, text.find("HS-")) << text;
}

// A speaker request for a session that is ending (its release already done)
// must not leave the speaker owned by a slot that no session will free.
TEST_F(WebrtcSession, ClaimAsItsSessionEndsLeavesTheSpeakerFree)
{
    using Self = std::remove_pointer_t<decltype(this)>;
    static std::atomic<int> claim_rc{-99};
    claim_rc = -99;
    // The stop hook runs after the session's release and before its slot is free.
    const RAVU_WEBRTC_CALLBACK hooks{this, nullptr, [](VOID_T* self, INT_T handle) {
                                         if (handle == 1) {
                                             claim_rc = static_cast<Self*>(self)->request("speaker", "w1", 1);
                                         }
                                     }};
    ravu_ipc_webrtc_init(&hooks);
    append(kSub, concat(annexb_unit(0x67, 12), annexb_unit(0x65, 100)), E_VIDEO_I_FRAME);
    ASSERT_EQ(ravu_ipc_webrtc_create_session(1, "w1"), 0);
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(1) >= 1; }));
    ASSERT_EQ(ravu_ipc_webrtc_create_session(2, "w2"), 0);
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(2) >= 1; }));
    ASSERT_EQ(request("speaker", "w1", 0), 0);

    // w1's next send is refused: it ends while w2 runs on.
    {
        std::lock_guard<std::mutex> lock(world_.m);
        world_.refuse_sends[1] = 1;
    }
    append(kSub, concat(annexb_unit(0x67, 12), annexb_unit(0x65, 100)), E_VIDEO_I_FRAME);
    ASSERT_TRUE(ravu_test::wait_until([] { return alive() == 1; }));
    EXPECT_EQ(claim_rc, -1);
    EXPECT_EQ(request("speaker", "w2", 1), 0);
}

TEST_F(WebrtcSession, TalkbackGoesToTheApplicationAsULaw)
{
    {
        std::lock_guard<std::mutex> lock(world_.m);
        world_.talk[1] = {60, 20, 20, 20};
    }
    ASSERT_EQ(ravu_ipc_webrtc_create_session(1, "w1"), 0);
    ASSERT_TRUE(ravu_test::wait_until([&] {
        std::lock_guard<std::mutex> lock(world_.m);
        return world_.talkback.size() == 4;
    }));
    std::lock_guard<std::mutex> lock(world_.m);
    for (const auto& [info, bytes] : world_.talkback) {
        // codec 105, 8000 Hz, 16 bits, mono, frame number 2
        EXPECT_EQ(info, 2u * 1000000000u + 105u * 1000000u + 8000u * 100u + 16u);
    }
    EXPECT_EQ(world_.talkback[0].second.size(), 60u);
}

// A second viewer talks while the first holds the speaker: its voice is
// played, and the first one's end (its peer gone) does not stop it.
TEST_F(WebrtcSession, SecondSessionsTalkIsPlayedAndOutlivesTheFirst)
{
    ASSERT_EQ(ravu_ipc_webrtc_create_session(1, "w1"), 0);
    ASSERT_TRUE(ravu_test::wait_until([&] { return !events().empty(); })); // w1 took the speaker
    ASSERT_EQ(ravu_ipc_webrtc_create_session(2, "w2"), 0);
    ASSERT_TRUE(ravu_test::wait_until([] { return alive() == 2; }));
    auto talk = [&](int handle, int len) {
        {
            std::lock_guard<std::mutex> lock(world_.m);
            world_.talk[handle].push_back(len);
        }
    };
    auto played = [&](size_t n) {
        return ravu_test::wait_until([&] {
            std::lock_guard<std::mutex> lock(world_.m);
            return world_.talkback.size() == n;
        });
    };
    talk(2, 41);
    ASSERT_TRUE(played(1));
    {
        std::lock_guard<std::mutex> lock(world_.m);
        world_.left.insert(1);
    }
    ASSERT_TRUE(ravu_test::wait_until([] { return alive() == 1; }));
    talk(2, 43);
    ASSERT_TRUE(played(2));
    std::lock_guard<std::mutex> lock(world_.m);
    EXPECT_EQ(world_.talkback[0].second.size(), 41u);
    EXPECT_EQ(world_.talkback[1].second.size(), 43u);
    for (const auto& [event, args] : world_.events) {
        EXPECT_NE(event, TRANS_SPEAKER_STOP) << "the speaker was stopped while w2 talks";
    }
}

TEST_F(WebrtcSession, RefusedSendEndsTheSession)
{
    ASSERT_EQ(ravu_ipc_webrtc_create_session(3, "w3"), 0);
    {
        std::lock_guard<std::mutex> lock(world_.m);
        world_.refuse_sends[3] = 1;
    }
    append(kSub, concat(annexb_unit(0x67, 12), annexb_unit(0x65, 100)), E_VIDEO_I_FRAME);
    ASSERT_TRUE(ravu_test::wait_until([] { return alive() == 0; }));
    std::lock_guard<std::mutex> lock(world_.m);
    EXPECT_EQ(world_.closed, std::vector<int>{3200});
}

// A peer that hung up (the engine's -13: a page's Reconnect or reload) ends
// the session with no error line; any other refusal is one.
TEST_F(WebrtcSession, PeerThatHungUpEndsTheSessionWithoutAnError)
{
    const std::pair<int, bool> rows[] = {{-13, false}, {-5, true}, {-11, true}};
    int handle = 3;
    for (const auto& [code, error] : rows) {
        SCOPED_TRACE(code);
        media_test::LogCapture log;
        ASSERT_EQ(ravu_ipc_webrtc_create_session(handle, "w3"), 0);
        {
            std::lock_guard<std::mutex> lock(world_.m);
            world_.refuse_sends[handle] = code;
        }
        append(kSub, concat(annexb_unit(0x67, 12), annexb_unit(0x65, 100)), E_VIDEO_I_FRAME);
        ASSERT_TRUE(ravu_test::wait_until([] { return alive() == 0; }));
        EXPECT_EQ(media_test::LogCapture::has(" Err][webrtc_session.cpp"), error)
            << media_test::LogCapture::text();
        ++handle;
    }
}

// Sessions are served from the engine loop's pass, no thread of their own:
// while one lives the pass asks for the loop's media rhythm, a frame appended
// goes out at the next pass, and once the last session ended the pass asks
// for nothing, so the loop sleeps.
TEST_F(WebrtcSession, PassAsksForTheRhythmWhileASessionLives)
{
    ASSERT_EQ(ravu_ipc_webrtc_create_session(2, "w2"), 0);
    ASSERT_TRUE(ravu_test::wait_until([&] { return passes_.live() == 1; }));
    EXPECT_EQ(ravu_test::thread_named("sess2"), 0) << "a browser session has a thread of its own";
    append(kSub, concat(annexb_unit(0x67, 12), annexb_unit(0x65, 100)), E_VIDEO_I_FRAME);
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(2) == 1; }));
    append(kSub, annexb_unit(0x41, 50), E_VIDEO_PB_FRAME);
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(2) == 2; }));
    ravu_ipc_webrtc_stop();
    ASSERT_TRUE(ravu_test::wait_until([&] { return alive() == 0 && passes_.live() == 0; }));
}

// A reader that fell far behind the writer (the loop held up) would wait
// inside the ring for the next I-frame: the pass does not wait with it but
// goes on, and the session starts again at the next I-frame.
TEST_F(WebrtcSession, ReaderFarBehindTheWriterDoesNotHoldThePass)
{
    ASSERT_EQ(ravu_ipc_webrtc_create_session(6, "w6"), 0);
    append(kSub, concat(annexb_unit(0x67, 12), annexb_unit(0x65, 100)), E_VIDEO_I_FRAME);
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(6) == 1; }));
    {
        auto held = passes_.hold();
        for (int i = 0; i < 100; ++i) { // more than four seconds of frames at 25 a second
            append(kSub, annexb_unit(0x41, 50), E_VIDEO_PB_FRAME);
        }
    }
    const uint64_t after = passes_.passes();
    ASSERT_TRUE(ravu_test::wait_until([&] { return passes_.passes() > after + 2; }))
        << "the pass waits inside the ring";
    EXPECT_EQ(video_count(6), 1u);
    append(kSub, concat(annexb_unit(0x67, 12), annexb_unit(0x65, 100)), E_VIDEO_I_FRAME);
    append(kSub, annexb_unit(0x41, 50), E_VIDEO_PB_FRAME);
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_count(6) == 3; }));
    EXPECT_EQ(video_at(6, 1).back(), static_cast<uint8_t>(ravu_p2p_rtc_frame_type_video_i));
    EXPECT_EQ(video_at(6, 2).back(), static_cast<uint8_t>(ravu_p2p_rtc_frame_type_video_p));
}

// No frame comes (the ring is stalled) and the browser leaves: the session
// learns it from the engine, ends as after a refused send and frees its slot.
TEST_F(WebrtcSession, SessionWhosePeerLeftEndsWithoutAFrame)
{
    ASSERT_EQ(ravu_ipc_webrtc_create_session(4, "w4"), 0);
    {
        std::lock_guard<std::mutex> lock(world_.m);
        world_.left.insert(4);
    }
    ASSERT_TRUE(ravu_test::wait_until([] { return alive() == 0; }, std::chrono::seconds(60)));
    std::lock_guard<std::mutex> lock(world_.m);
    EXPECT_EQ(world_.closed, std::vector<int>{4200});
    ASSERT_FALSE(world_.events.empty());
    EXPECT_EQ(world_.events.back(), (std::pair<int, std::vector<int>>{TRANS_LIVE_VIDEO_STOP, {10, 2}}));
}

// The ring holds frames but no I-frame to start at, and none comes: the
// session does not wait inside the ring for one but goes on checking its
// peer, so when the browser leaves it ends and frees its slot.
TEST_F(WebrtcSession, SessionWaitingForItsFirstIFrameEndsWhenItsPeerLeaves)
{
    for (int i = 0; i < 5; ++i) {
        append(kSub, annexb_unit(0x41, 50), E_VIDEO_PB_FRAME);
    }
    ASSERT_EQ(ravu_ipc_webrtc_create_session(5, "w5"), 0);
    {
        std::lock_guard<std::mutex> lock(world_.m);
        world_.left.insert(5);
    }
    ASSERT_TRUE(ravu_test::wait_until([] { return alive() == 0; }, std::chrono::seconds(60)));
    std::lock_guard<std::mutex> lock(world_.m);
    EXPECT_EQ(world_.closed, std::vector<int>{5200});
    EXPECT_TRUE(world_.video[5].empty());
}

} // namespace

namespace
{

class WebrtcSessionConcurrency : public WebrtcSession
{
};

// Module messages race sessions that end and start again (run under TSan).
TEST_F(WebrtcSessionConcurrency, MessagesRaceTheEndOfSessions)
{
    std::atomic<bool> stop{false};
    std::thread messages([&] {
        const char* actions[] = {"resolution", "speaker", "mic", "video"};
        for (int i = 0; !stop; ++i) {
            request(actions[i % 4], "r" + std::to_string(i % 4), i % 2);
        }
    });
    for (int round = 0; round < 20; ++round) {
        for (int k = 0; k < 4; ++k) {
            ravu_ipc_webrtc_create_session(round * 4 + k + 1, ("r" + std::to_string(k)).c_str());
        }
        append(kSub, concat(annexb_unit(0x67, 12), annexb_unit(0x65, 100)), E_VIDEO_I_FRAME);
        __webRtc_play_pause_set(1);
        ASSERT_TRUE(ravu_test::wait_until([] { return alive() == 0; }));
        __webRtc_play_pause_set(0);
    }
    stop = true;
    messages.join();
    int starts = 0;
    int stops = 0;
    for (const auto& [event, args] : events()) {
        starts += event == TRANS_SPEAKER_START ? 1 : 0;
        stops += event == TRANS_SPEAKER_STOP ? 1 : 0;
    }
    EXPECT_EQ(starts, stops);
}

} // namespace

} // namespace webrtc_session_test
