// The streamer's orders and its thread against tools/cloudsim/gateway.py: a
// full session over frames fed into the ring on one pts clock, the reconnect
// after the gateway closes, stop orders and the refusal of bad orders.
#include "cloud/cloud_peers.h"
#include "common/wait_until.h"
#include "device_core/gw_cntl.h"
#include "media/ring_buffer.h"
#include "media/streamer/tstreamer.h"
#include "streamer_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

using media_test::LogCapture;
using media_test::Spy;
using media_test::StreamerFixture;

cJSON* parse(const std::string& s)
{
    return cJSON_Parse(s.c_str());
}

std::string order(const std::string& port, const std::string& extraHeader = "")
{
    return std::string(R"({"header":{"type":"start","sessionId":")") + StreamerFixture::kSession +
           R"(","moto_id":"m1")" + extraHeader + R"(},"msg":{"mode":"wg","username":")" +
           StreamerFixture::kUser + R"(","password":")" + StreamerFixture::kPassword +
           R"(","streamType":7,"port":)" + port + R"(,"host":"127.0.0.1"}})";
}

TEST(StreamerOrder, BadOrdersAreRefused)
{
    LogCapture log;
    EXPECT_EQ(ProcessMqttMessage(nullptr), OPRT_STREAMER_BAD_ORDER);
    const struct {
        const char* what;
        std::string json;
        OPERATE_RET rc;
    } rows[] = {
        {"no header", R"({"msg":{}})", OPRT_STREAMER_BAD_ORDER},
        {"no msg", R"({"header":{}})", OPRT_STREAMER_BAD_ORDER},
        {"header not an object", R"({"header":"x","msg":{}})", OPRT_STREAMER_BAD_ORDER},
        {"no port", order("1").replace(order("1").find(R"("port":1,)"), 9, ""), OPRT_STREAMER_BAD_ORDER},
        {"port 70000", order("70000"), OPRT_STREAMER_BAD_ORDER},
        {"port 0", order("0"), OPRT_STREAMER_BAD_ORDER},
        {"port as a string", order(R"("443")"), OPRT_STREAMER_BAD_ORDER},
        {"good", order("443"), OPRT_OK},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        cJSON* j = parse(r.json);
        ASSERT_NE(j, nullptr) << r.json;
        EXPECT_EQ(ProcessMqttMessage(j), r.rc);
        cJSON_Delete(j);
    }
    EXPECT_TRUE(LogCapture::has("mqtt message format error"));
    EXPECT_TRUE(LogCapture::has("auth gwuser:******"));
    EXPECT_FALSE(LogCapture::has(StreamerFixture::kPassword));
}

// Frames on channels 0, 1 and 9 on one pts clock at 25 per second, sped up:
// I-frames every 25 video frames.
class Feeder
{
public:
    Feeder()
    {
        ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 1024, 25, 0, nullptr);
        ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_SUB, 512, 25, 0, nullptr);
        ravu_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 125, 25, 0, nullptr);
        thread_ = std::thread([this] { run(); });
    }
    ~Feeder()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run()
    {
        std::vector<uint8_t> main(6000), sub(2000), pcm(640);
        for (uint64_t n = 0; !stop_; ++n) {
            const uint64_t pts = 1000000 + n * 40000;
            const auto type = n % 25 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
            main[0] = sub[0] = pcm[0] = static_cast<uint8_t>(n);
            ravu_ipc_ring_buffer_append_data(0, main.data(), static_cast<UINT_T>(main.size()), type, pts);
            ravu_ipc_ring_buffer_append_data(1, sub.data(), static_cast<UINT_T>(sub.size()), type, pts);
            ravu_ipc_ring_buffer_append_data(E_CHANNEL_AUDIO, pcm.data(), 640, E_AUDIO_FRAME, pts);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int count_of(const std::vector<int>& v, int e)
{
    return static_cast<int>(std::count(v.begin(), v.end(), e));
}

TEST(StreamerSessionPeer, StreamsReconnectsAndStops)
{
    LogCapture log;
    cloudtest::Gateway gw(StreamerFixture::json());
    ASSERT_TRUE(gw.ok());
    media_test::fixture_encryptor();
    GW_CNTL_S* cntl = get_gw_cntl();
    snprintf(cntl->gw_if.id, sizeof(cntl->gw_if.id), "%s", StreamerFixture::kDevId);
    snprintf(cntl->gw_actv.local_key, sizeof(cntl->gw_actv.local_key), "%s", StreamerFixture::kLocalKey);
    STREAMER_MEDIA_INFO_S media{};
    media.kind[0] = {101, 0, 0, 0, 8000, 16};
    media.kind[1] = {2, 1280, 720, 25, 0, 0};
    media.kind[2] = {2, 640, 360, 25, 0, 0};
    media.videoFreq = 90000;
    Feeder feeder;
    TSTREAMER_S* s = GetTStreamerInstance();
    ASSERT_NE(s, nullptr);
    s->SetMediaSetting(&media);
    Spy::get().clear();
    s->RegisterCb(Spy::on_event, Spy::on_audio);

    cJSON* o = parse(order(std::to_string(gw.port())));
    ASSERT_EQ(ProcessMqttMessage(o), OPRT_OK);
    cJSON_Delete(o);
    ASSERT_TRUE(ravu_test::wait_until(
        [&] { return count_of(Spy::get().event_ids(), TRANS_STREAMING_VIDEO_START) == 1; },
        std::chrono::seconds(10)));
    EXPECT_EQ(s->Start(), OPRT_STREAMER_BUSY);
    INT_T flag = 0;
    PushStreamingStatus(&flag);
    EXPECT_EQ(flag, 1);
    // Frames of every selected stream, each checked by the double.
    ASSERT_TRUE(ravu_test::wait_until(
        [&] {
            const std::string st = gw.command(R"({"op":"stats"})");
            return st.find("\"1\": ") != std::string::npos && st.find("\"2\": ") != std::string::npos &&
                   st.find("\"4\": ") != std::string::npos && gw.lines("\"stream\": 4").size() >= 30 &&
                   gw.lines("\"stream\": 1,").size() >= 30;
        },
        std::chrono::seconds(15)));
    const std::string stats = gw.command(R"({"op":"stats"})");
    EXPECT_NE(stats.find(R"("firsts": [{"2": 1, "4": 1}])"), std::string::npos) << stats;
    EXPECT_EQ(stats.find("false"), std::string::npos) << stats; // pts and seqNum rise per stream
    // Once all streams run, none trails the newest pts sent by more than 500 ms.
    const size_t lag = stats.find("\"max_lag\": ");
    ASSERT_NE(lag, std::string::npos);
    EXPECT_LE(std::stoull(stats.substr(lag + 11)), 500000u) << stats;
    for (const auto& l : gw.lines("\"event\": \"frame\"")) {
        EXPECT_NE(l.find("\"ok\": true"), std::string::npos) << l;
    }

    // The gateway closes: both stop events, a new connection with a new random, streaming again.
    gw.command(R"({"op":"close"})");
    ASSERT_TRUE(ravu_test::wait_until(
        [&] { return count_of(Spy::get().event_ids(), TRANS_STREAMING_VIDEO_START) == 2; },
        std::chrono::seconds(10)));
    const auto ev = Spy::get().event_ids();
    EXPECT_EQ(std::vector<int>(ev.begin(), ev.begin() + 4),
              (std::vector<int>{TRANS_STREAMING_VIDEO_START, TRANS_SPEAKER_STOP, TRANS_STREAMING_VIDEO_STOP,
                                TRANS_STREAMING_VIDEO_START}));
    const auto reqs = gw.lines("\"step\": \"request\"");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].find("\"ok\": true"), std::string::npos)
        << reqs[1]; // the double refuses a reused random

    // A stop for another session is ignored; for this one the session ends.
    cJSON* other =
        parse(R"({"header":{"type":"stop","sessionId":"ffffffffffffffffffffffffffffffff"},"msg":{}})");
    EXPECT_EQ(ProcessMqttMessage(other), OPRT_OK);
    cJSON_Delete(other);
    EXPECT_TRUE(LogCapture::has("receive invalid stop, ignore"));
    cJSON* stop = parse(std::string(R"({"header":{"type":"stop","sessionId":")") + StreamerFixture::kSession +
                        R"("},"msg":{}})");
    EXPECT_EQ(ProcessMqttMessage(stop), OPRT_OK);
    cJSON_Delete(stop);
    ASSERT_TRUE(ravu_test::wait_until([&] {
        PushStreamingStatus(&flag);
        return flag == 0;
    }));
    EXPECT_TRUE(gw.wait_line("\"event\": \"closed\"", 2).size() > 0);
    EXPECT_EQ(count_of(Spy::get().event_ids(), TRANS_STREAMING_VIDEO_STOP), 2);
    EXPECT_EQ(s->Start(), OPRT_OK);
    for (const char* secret :
         {StreamerFixture::kPassword, StreamerFixture::kLocalKey, StreamerFixture::kCloudKey}) {
        EXPECT_FALSE(LogCapture::has(secret)) << secret;
    }
    ravu_ipc_ring_buffer_stop();
}

} // namespace
