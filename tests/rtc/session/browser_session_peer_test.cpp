// Browser sessions of the engine against aiortc in the namespace topology:
// the offer answered, ICE, DTLS-SRTP with the device as client, the 360p
// fixture sent as H.264 and decoded frame for frame by the peer, PCMU both
// ways (the fixture's 440 Hz tone to the peer, the peer's 1 kHz tone to the
// device), and the end of the session closing the frame calls.
#include "browser_peer.h"

#include <gtest/gtest.h>

namespace
{

using rtctest::AiortcPeer;
using rtctest::cmd;
using rtctest::Device;
using rtctest::Feeder;
using rtctest::Json;

class BrowserSessionPeer : public icetest::InNet<::testing::Test>
{
};

TEST_F(BrowserSessionPeer, AiortcDecodesTheFixtureAndTonesCrossBothWays)
{
    const rtctest::Fixture360 fx;
    ASSERT_GT(fx.units.size(), 50u);
    ASSERT_EQ(fx.md5.size(), fx.units.size());

    net.topo.run_in('a', [&] {
        AiortcPeer peer(net.topo.ns('b'));
        Device dev(peer);
        ASSERT_TRUE(dev.ok());
        peer.command(cmd("offer"));
        ASSERT_TRUE(rtctest::wait_event(peer, "connected", -1)) << peer.transcript();
        const int h = rtctest::listen_within();
        ASSERT_GT(h, 0) << peer.transcript();
        ravu_p2p_rtc_session_info_t info{};
        ASSERT_EQ(ravu_p2p_rtc_get_session_info(h, &info), 0);
        EXPECT_EQ(info.connection_type, ravu_p2p_rtc_connection_type_webrtc);

        // Nothing is heard before the peer's tone arrives; a P2P call on a
        // browser session is refused as a wrong handle.
        uint8_t probe[4];
        EXPECT_EQ(ravu_p2p_rtc_send_data(h, 0, probe, 4, 0), -11);

        Feeder feeder(h, fx.units, fx.pcm());
        std::vector<int16_t> heard;
        ASSERT_TRUE(ravu_test::wait_until(
            [&] {
                rtctest::read_audio(h, heard);
                return peer.find_all("frame").size() >= 100 && heard.size() >= 8000;
            },
            std::chrono::seconds(30)))
            << "frames " << peer.find_all("frame").size() << ", samples " << heard.size() << "\n"
            << peer.transcript();

        // Every decoded frame is 640x360 and the fixture's next picture.
        const rtctest::FrameJudgement j = rtctest::judge_frames(peer, fx);
        EXPECT_EQ(j.wrong_size, 0);
        EXPECT_EQ(j.misses, 0);
        EXPECT_EQ(j.jumps, 0);
        std::vector<int16_t> last(heard.end() - 4000, heard.end());
        EXPECT_NEAR(rtctest::tone_of(last, 8000), 1000, 20);

        peer.command(cmd("audio"));
        ASSERT_TRUE(rtctest::wait_event(peer, "audio", -1));
        EXPECT_NEAR(Json(rtctest::event(peer, "audio")).num("freq"), 440, 20) << peer.transcript();

        // The peer ends the session: the engine's lists close.
        peer.command(cmd("disconnect"));
        EXPECT_TRUE(ravu_test::wait_until([&] { return feeder.last_rc() == -13; }));
        std::array<uint8_t, 16> buf{};
        ravu_p2p_rtc_frame_t f{buf.data(), static_cast<uint32_t>(buf.size()), 0, 0, 0, 0};
        EXPECT_EQ(ravu_p2p_rtc_recv_frame(h, &f), -13);
        ravu_p2p_rtc_close(h, 0);
    });
}

// Headless Chromium (BoringSSL's DTLS, its own NACK and jitter buffer):
// 200 frames of 640x360 H.264 decoded, 200 whole frames arriving out of at
// most 250 sent meanwhile, audio energy rising, and its fake microphone heard
// by the device.
TEST_F(BrowserSessionPeer, ChromiumDecodesLiveVideoAndHearsTheTone)
{
    const rtctest::Fixture360 fx;
    net.topo.run_in('b', [&] { (void)!system("ip link set lo up"); });
    net.topo.run_in('a', [&] {
        rtctest::ChromiumPeer peer(net.topo.ns('b'));
        Device dev(peer);
        ASSERT_TRUE(dev.ok());
        peer.command(cmd("offer"));
        ASSERT_TRUE(rtctest::wait_event(peer, "connected", -1)) << peer.transcript();
        const int h = rtctest::listen_within();
        ASSERT_GT(h, 0) << peer.transcript();
        Feeder feeder(h, fx.units, fx.pcm());
        std::vector<int16_t> heard;
        // What the device delivers is counted as frames arrive whole, not as
        // they are decoded: a starved host makes Chromium drop frames it
        // cannot decode in time, which says nothing of the device. 200 whole
        // frames while the device sent at most 250 (20 of its 25 fps), counted
        // in frames, so a slow machine slows both sides alike.
        double first = -1;
        double received_at_first = 0;
        int sent_at_first = 0;
        int sent_at_200 = -1;
        ravu_test::wait_until(
            [&] {
                rtctest::read_audio(h, heard);
                const int sent = feeder.sent();
                const double decoded = rtctest::chromium_video(peer, "framesDecoded");
                const double received = rtctest::chromium_video(peer, "framesReceived");
                if (first < 0 && decoded > 0) {
                    first = decoded;
                    received_at_first = received;
                    sent_at_first = sent;
                }
                if (first > 0 && sent_at_200 < 0 && received >= received_at_first + 200) {
                    sent_at_200 = sent;
                }
                return first > 0 && decoded >= first + 200 && sent_at_200 >= 0;
            },
            std::chrono::seconds(120), std::chrono::milliseconds(50));
        ASSERT_GE(rtctest::chromium_video(peer, "framesDecoded"), first + 200) << peer.transcript();
        ASSERT_GE(sent_at_200, 0) << "fewer than 200 whole frames arrived\n" << peer.transcript();
        EXPECT_LE(sent_at_200 - sent_at_first, 250) << "below 20 of 25 fps arrived whole";
        EXPECT_EQ(rtctest::chromium_video(peer, "width"), 640);
        EXPECT_EQ(rtctest::chromium_video(peer, "height"), 360);
        const std::vector<std::string> stats = peer.find_all("stats");
        EXPECT_EQ(Json(stats.back()).str("codec"), "video/H264");
        // The audio energy rises while the tone plays.
        std::vector<double> energy;
        for (const std::string& e : stats) {
            const Json j(e);
            const cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(j.j, "audio"), "totalAudioEnergy");
            if (cJSON_IsNumber(v)) {
                energy.push_back(v->valuedouble);
            }
        }
        ASSERT_GE(energy.size(), 2u);
        EXPECT_GT(energy.back(), energy.front());
        ASSERT_GT(heard.size(), 4000u);
        std::vector<int16_t> tail(heard.end() - 4000, heard.end());
        EXPECT_NEAR(rtctest::tone_of(tail, 8000), 1000, 20);
        ravu_p2p_rtc_close(h, 0);
    });
}

// An offer is answered only when its "auth" is the HMAC of the device id
// under the device's credentials; any other is refused with reason 7 before
// anything is answered, and the log says so without the auth text.
struct AuthRow {
    const char* name;
    std::vector<std::string> auth; // the peer's options
    bool accepted;
};

void PrintTo(const AuthRow& row, std::ostream* os)
{
    *os << row.name;
}

// The "auth" of the peer's offer ("" without one).
std::string sent_auth(rtctest::SignalingChild& peer)
{
    const Json line(rtctest::event(peer, "signal"));
    const Json offer(line.str("msg"));
    const cJSON* auth = cJSON_GetObjectItem(cJSON_GetObjectItem(offer.j, "msg"), "auth");
    return cJSON_IsString(auth) ? auth->valuestring : "";
}

class BrowserSessionAuthPeer : public icetest::InNet<::testing::TestWithParam<AuthRow>>
{
};

TEST_P(BrowserSessionAuthPeer, OnlyTheRightAuthIsAnswered)
{
    net.topo.run_in('a', [&] {
        rtctest::LogCapture log(RAVU_P2P_LOG_INFO);
        AiortcPeer peer(net.topo.ns('b'), {}, GetParam().auth);
        Device dev(peer);
        ASSERT_TRUE(dev.ok());
        peer.command(cmd("offer"));
        if (GetParam().accepted) {
            ASSERT_TRUE(rtctest::wait_event(peer, "connected", -1)) << peer.transcript();
            const int h = rtctest::listen_within();
            EXPECT_GT(h, 0);
            EXPECT_EQ(log.count("auth success"), 1u);
            ravu_p2p_rtc_close(h, 0);
            return;
        }
        ASSERT_TRUE(rtctest::wait_event(peer, "disconnect", -1)) << peer.transcript();
        EXPECT_EQ(Json(rtctest::event(peer, "disconnect")).num("close_reason"), 7);
        EXPECT_TRUE(rtctest::Collector::get().of("answer").empty());
        EXPECT_TRUE(rtctest::event(peer, "connected").empty());
        EXPECT_EQ(log.count("auth failed("), 1u) << log.text();
        const std::string auth = sent_auth(peer);
        if (!auth.empty()) {
            EXPECT_EQ(log.text().find(auth), std::string::npos);
            for (const rtctest::Sent& m : rtctest::Collector::get().all()) {
                EXPECT_EQ(m.text.find(auth), std::string::npos) << m.cb;
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BrowserSessionAuthPeer,
    ::testing::Values(
        AuthRow{"right", rtctest::right_auth(), true},
        AuthRow{"wrong_password", {"--passwd", "pw4auth2", "--local-key", rtctest::kBrowserLocalKey}, false},
        AuthRow{"missing", {}, false},
        AuthRow{"right_less_its_last_character", rtctest::joined(rtctest::right_auth(), {"--auth-cut", "1"}),
                false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
