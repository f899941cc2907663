// Browser sessions of the engine against aiortc in the namespace topology:
// the offer answered, ICE, DTLS-SRTP with the device as client, the 360p
// fixture sent as H.264 and decoded frame for frame by the peer, PCMU both
// ways (the fixture's 440 Hz tone to the peer, the peer's 1 kHz tone to the
// device), and the end of the session closing the frame calls.
#include "p2p_client_peer.h"

#include "media/g711_codec.h"
#include "rtc/rtc_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace
{

using rtctest::cmd;
using rtctest::Device;
using rtctest::Json;
using rtctest::SignalingChild;

class AiortcPeer : public SignalingChild
{
public:
    explicit AiortcPeer(const std::string& ns)
        : SignalingChild({"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/python3",
                          std::string(RAVU_SOURCE_DIR) + "/tests/rtc/browser/aiortc_peer.py"})
    {
    }
};

// The dominant frequency of 16-bit samples at rate (a plain DFT over 1 Hz
// steps near the candidates is enough for a tone).
double tone_of(const std::vector<int16_t>& pcm, double rate)
{
    double best = 0;
    double best_power = -1;
    for (double f = 100; f <= 3000; f += 10) {
        std::complex<double> acc = 0;
        for (size_t i = 0; i < pcm.size(); ++i) {
            acc +=
                static_cast<double>(pcm[i]) * std::polar(1.0, -2 * M_PI * f * static_cast<double>(i) / rate);
        }
        if (std::norm(acc) > best_power) {
            best_power = std::norm(acc);
            best = f;
        }
    }
    return best;
}

// Feeds the 360p fixture at 25 fps and the 440 Hz tone as 20 ms u-law frames
// into the session until stopped or the session's lists close.
class Feeder
{
public:
    Feeder(int handle, std::vector<std::string> units, std::string pcm)
        : handle_(handle), units_(std::move(units)), pcm_(std::move(pcm))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Feeder()
    {
        stop_ = true;
        thread_.join();
    }
    int last_rc() const { return last_rc_; }

private:
    void run()
    {
        uint64_t pts = 0;
        size_t unit = 0;
        size_t at = 0;
        while (!stop_) {
            std::string& au = units_[unit % units_.size()];
            const bool idr = au.find(std::string("\x00\x00\x01\x65", 4)) != std::string::npos;
            ravu_p2p_rtc_frame_t v{reinterpret_cast<uint8_t*>(au.data()),
                                   static_cast<uint32_t>(au.size()),
                                   static_cast<uint32_t>(au.size()),
                                   pts,
                                   pts,
                                   idr ? 2 : 1};
            last_rc_ = ravu_p2p_rtc_send_frame(handle_, &v);
            for (int k = 0; k < 2; ++k) { // 40 ms of audio a video frame
                if (at + 320 > pcm_.size()) {
                    at = 0;
                }
                std::array<uint8_t, 160> ulaw{};
                UINT_T n = 0;
                ravu_g711_encode(1, reinterpret_cast<const UCHAR_T*>(pcm_.data() + at), 320, ulaw.data(), &n);
                at += 320;
                ravu_p2p_rtc_frame_t a{ulaw.data(), n, n, pts, pts, 0};
                ravu_p2p_rtc_send_frame(handle_, &a);
            }
            if (last_rc_ == -13) {
                return;
            }
            ++unit;
            pts += 40000;
            std::this_thread::sleep_for(std::chrono::milliseconds(40)); // the camera's pace
        }
    }

    int handle_;
    std::vector<std::string> units_;
    std::string pcm_;
    std::atomic<bool> stop_{false};
    std::atomic<int> last_rc_{0};
    std::thread thread_;
};

class BrowserSessionPeer : public icetest::InNet<::testing::Test>
{
};

TEST_F(BrowserSessionPeer, AiortcDecodesTheFixtureAndTonesCrossBothWays)
{
    const std::string dir =
        ravu_test::make_media_fixtures("media_fixtures", {"640x360.h264", "8000_mono.pcm"});
    const std::string stream = ravu_test::read_file(dir + "/640x360.h264");
    const std::vector<std::string> units = rtctest::access_units(stream, false);
    ASSERT_GT(units.size(), 50u);
    std::vector<std::string> fixture_md5; // in decoding order
    {
        const std::string frames = rtctest::framemd5(dir + "/640x360.h264", "h264");
        size_t pos = 0;
        while ((pos = frames.find('\n', pos)) != std::string::npos) {
            const size_t start = frames.rfind(',', pos);
            std::string md5 = frames.substr(start + 1, pos - start - 1);
            md5.erase(0, md5.find_first_not_of(' '));
            fixture_md5.push_back(md5);
            ++pos;
        }
    }
    ASSERT_EQ(fixture_md5.size(), units.size());

    net.topo.run_in('a', [&] {
        AiortcPeer peer(net.topo.ns('b'));
        Device dev(peer);
        ASSERT_TRUE(dev.ok());
        peer.command(cmd("offer"));
        if (!rtctest::wait_event(peer, "connected", -1, std::chrono::seconds(20))) {
            std::string sent;
            for (const rtctest::Sent& m : rtctest::Collector::get().all()) {
                sent += m.cb + ": " + m.text + "\n";
            }
            for (const std::string& m : peer.find_all("signal")) {
                sent += "peer: " + m + "\n";
            }
            FAIL() << peer.transcript() << sent;
        }
        const int h = ravu_p2p_rtc_listen();
        ASSERT_GT(h, 0) << peer.transcript();
        ravu_p2p_rtc_session_info_t info{};
        ASSERT_EQ(ravu_p2p_rtc_get_session_info(h, &info), 0);
        EXPECT_EQ(info.connection_type, ravu_p2p_rtc_connection_type_webrtc);

        // Nothing is heard before the peer's tone arrives; a P2P call on a
        // browser session is refused as a wrong handle.
        uint8_t probe[4];
        EXPECT_EQ(ravu_p2p_rtc_send_data(h, 0, probe, 4, 0), -11);

        Feeder feeder(h, units, ravu_test::read_file(dir + "/8000_mono.pcm"));
        std::vector<int16_t> heard;
        ASSERT_TRUE(ravu_test::wait_until(
            [&] {
                std::array<uint8_t, 512> buf{};
                ravu_p2p_rtc_frame_t f{buf.data(), static_cast<uint32_t>(buf.size()), 0, 0, 0, 0};
                int n = 0;
                while ((n = ravu_p2p_rtc_recv_frame(h, &f)) > 0) {
                    EXPECT_EQ(f.frame_type, 0);
                    std::array<uint8_t, 1024> lin{};
                    UINT_T out = 0;
                    ravu_g711_decode(1, buf.data(), static_cast<UINT_T>(n), lin.data(), &out);
                    const auto* s = reinterpret_cast<const int16_t*>(lin.data());
                    heard.insert(heard.end(), s, s + out / 2);
                }
                return peer.find_all("frame").size() >= 100 && heard.size() >= 8000;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(20)))
            << "frames " << peer.find_all("frame").size() << ", samples " << heard.size() << "\n"
            << peer.transcript();

        // Every decoded frame is 640x360 and one of the fixture's pictures,
        // and each follows the one before it in the fixture's order.
        const std::vector<std::string> frames = peer.find_all("frame");
        int misses = 0;
        int jumps = 0;
        long prev = -1;
        for (const std::string& e : frames) {
            Json f(e);
            EXPECT_EQ(f.num("w"), 640);
            EXPECT_EQ(f.num("h"), 360);
            const auto at = std::find(fixture_md5.begin(), fixture_md5.end(), f.str("md5"));
            if (at == fixture_md5.end()) {
                ++misses;
                continue;
            }
            const long index = at - fixture_md5.begin();
            if (prev >= 0 && index != (prev + 1) % static_cast<long>(fixture_md5.size())) {
                ++jumps;
            }
            prev = index;
        }
        EXPECT_EQ(misses, 0);
        EXPECT_EQ(jumps, 0);
        std::vector<int16_t> last(heard.end() - 4000, heard.end());
        EXPECT_NEAR(tone_of(last, 8000), 1000, 20);

        peer.command(cmd("audio"));
        ASSERT_TRUE(rtctest::wait_event(peer, "audio", -1, std::chrono::seconds(10)));
        EXPECT_NEAR(Json(rtctest::event(peer, "audio")).num("freq"), 440, 20) << peer.transcript();

        // The peer ends the session: the engine's lists close.
        peer.command(cmd("disconnect"));
        EXPECT_TRUE(ravu_test::wait_until([&] { return feeder.last_rc() == -13; }, std::chrono::seconds(10)));
        std::array<uint8_t, 16> buf{};
        ravu_p2p_rtc_frame_t f{buf.data(), static_cast<uint32_t>(buf.size()), 0, 0, 0, 0};
        EXPECT_EQ(ravu_p2p_rtc_recv_frame(h, &f), -13);
        ravu_p2p_rtc_close(h, 0);
    });
}

} // namespace
