// NACK repair of browser sessions over the impaired link: the device and
// coturn in the first namespace, aiortc in the second, 50 ms RTT. Chosen
// drops (every 40th video datagram from the device) must leave aiortc's
// decoded pictures whole and in order; a seeded loss both ways must show in
// the device's report as NACKed packets and granted resends.
#include "browser_peer.h"
#include "common/need.h"
#include "p2p/impaired_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace browser_session_lossy_peer_test
{

namespace
{

using rtctest::AiortcPeer;
using rtctest::cmd;
using rtctest::Device;
using rtctest::Feeder;

struct LossRow {
    const char* name;
    double loss;
    bool drop_every_40th;
    bool chromium; // else aiortc
};

class BrowserSessionLossyPeer : public ::testing::TestWithParam<LossRow>
{
};

// An IPv4 UDP datagram carrying RTP of the given payload type.
bool is_rtp(const uint8_t* ip, size_t size, int pt)
{
    constexpr size_t kRtp = 28; // IPv4 header without options, UDP header
    return size > kRtp + 12 && (ip[0] >> 4) == 4 && ip[9] == 17 && (ip[kRtp] & 0xc0) == 0x80 &&
           (ip[kRtp + 1] & 0x7f) == pt;
}

// The video datagrams the link dropped, by RTP sequence number and time, how
// often the same number came through afterwards, and when retransmissions
// (the RTX payload type, whose original number is encrypted) came: a picture
// left broken names the datagrams behind it.
class DropLedger
{
public:
    void dropped(uint16_t seq)
    {
        std::lock_guard<std::mutex> lock(m_);
        drops_[seq] = Drop{std::chrono::steady_clock::now() - start_, 0};
    }
    void retransmission()
    {
        std::lock_guard<std::mutex> lock(m_);
        rtx_.push_back(std::chrono::steady_clock::now() - start_);
    }
    void passed(uint16_t seq)
    {
        std::lock_guard<std::mutex> lock(m_);
        const auto it = drops_.find(seq);
        if (it != drops_.end()) {
            ++it->second.resent;
        }
    }
    // "seq N dropped at T ms, seen again K times, R retransmissions within
    // 500 ms" for each drop, the ones never seen again first.
    std::string report()
    {
        std::lock_guard<std::mutex> lock(m_);
        std::string never, resent;
        for (const auto& [seq, d] : drops_) {
            const auto within =
                std::count_if(rtx_.begin(), rtx_.end(), [&](std::chrono::steady_clock::duration t) {
                    return t > d.at && t - d.at < std::chrono::milliseconds(500);
                });
            const std::string line =
                "seq " + std::to_string(seq) + " dropped at " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d.at).count()) +
                " ms, seen again " + std::to_string(d.resent) + " times, " + std::to_string(within) +
                " retransmissions within 500 ms\n";
            (d.resent == 0 ? never : resent) += line;
        }
        return "dropped video datagrams not seen again:\n" + (never.empty() ? "none\n" : never) +
               "dropped and seen again:\n" + resent;
    }

private:
    struct Drop {
        std::chrono::steady_clock::duration at;
        int resent;
    };
    std::mutex m_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::map<uint16_t, Drop> drops_;
    std::vector<std::chrono::steady_clock::duration> rtx_;
};

uint16_t rtp_seq(const uint8_t* ip)
{
    return static_cast<uint16_t>(ip[30] << 8 | ip[31]);
}

TEST_P(BrowserSessionLossyPeer, NacksRepairTheVideo)
{
    const int quiet = ravu_p2p_log_set_quiet(getenv("ICE_LOG") == nullptr ? 1 : 0);
    // What the device logged, for the transcript of a failed wait.
    rtctest::LogCapture device_log(RAVU_P2P_LOG_INFO);
    const auto transcript = [&device_log](rtctest::SignalingChild& peer) {
        return "peer:\n" + peer.transcript() + "\ndevice (last lines):\n" +
               rtctest::last_lines(device_log.text(), 80);
    };
    const rtctest::Fixture360 fx;
    impairedlink::ImpairedNet link(GetParam().loss, 50, "rtcw", 13);
    if (!link.ok()) {
        RAVU_NEED("netns");
        RAVU_NEED("tun");
        GTEST_FAIL() << "the impaired link failed to come up although namespaces and TUN are here";
    }
    std::atomic<int> video_pt{-1};
    std::atomic<int> rtx_pt{-1};
    std::atomic<int> dropped{0};
    auto ledger = std::make_shared<DropLedger>();
    if (GetParam().drop_every_40th) {
        auto seen = std::make_shared<uint64_t>(0);
        link.set_drop(
            [&video_pt, &rtx_pt, &dropped, seen, ledger](int dir, const uint8_t* ip, size_t size, uint64_t) {
                if (dir == 0 && rtx_pt >= 0 && is_rtp(ip, size, rtx_pt)) {
                    ledger->retransmission();
                }
                if (dir != 0 || video_pt < 0 || !is_rtp(ip, size, video_pt)) {
                    return false;
                }
                if (++*seen % 40 != 0) {
                    ledger->passed(rtp_seq(ip));
                    return false;
                }
                ledger->dropped(rtp_seq(ip));
                ++dropped;
                return true;
            });
    }
    p2ptest::Coturn coturn(link.ns(0), 3478, {"--listening-ip", "192.0.2.1", "--relay-ip", "192.0.2.1"});
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    impairedlink::run_in_ns(link.ns(0), [&] {
        std::unique_ptr<rtctest::SignalingChild> child;
        if (GetParam().chromium) {
            child = std::make_unique<rtctest::ChromiumPeer>(
                link.ns(1), std::vector<std::string>{"--stun", "192.0.2.1:3478"});
        } else {
            child = std::make_unique<AiortcPeer>(link.ns(1),
                                                 std::vector<std::string>{"--stun", "192.0.2.1:3478"});
        }
        rtctest::SignalingChild& peer = *child;
        Device dev(peer);
        ASSERT_TRUE(dev.ok());
        peer.command(cmd("offer"));
        const int h = rtctest::listen_within();
        ASSERT_GT(h, 0) << "no session within the hung-run limit\n" << transcript(peer);
        // The answer names the negotiated H.264 payload type.
        for (const rtctest::Sent& m : rtctest::Collector::get().all()) {
            const size_t at = m.text.find("H264/90000");
            if (m.cb == "mqtt" && at != std::string::npos) {
                const size_t start = m.text.rfind("a=rtpmap:", at) + 9;
                video_pt = std::stoi(m.text.substr(start, at - start));
                const size_t rtx = m.text.find(" rtx/90000");
                if (rtx != std::string::npos) {
                    const size_t from = m.text.rfind("a=rtpmap:", rtx) + 9;
                    rtx_pt = std::stoi(m.text.substr(from, rtx - from));
                }
            }
        }
        ASSERT_GT(video_pt, 0);
        Feeder feeder(h, fx.units, fx.pcm());
        ASSERT_TRUE(ravu_test::wait_until(
            [&] {
                const double frames = GetParam().chromium
                                          ? rtctest::chromium_video(peer, "framesDecoded")
                                          : static_cast<double>(peer.find_all("frame").size());
                return frames >= 150 && rtctest::last_report_video("rtp_send_cnt") > 0;
            },
            ravu_test::kHungRunLimit))
            << "frames " << peer.find_all("frame").size() << "\n"
            << transcript(peer);
        EXPECT_GT(rtctest::last_report_video("rtp_lost_cnt"), 0);
        EXPECT_GT(rtctest::last_report_video("rtp_nack_success_cnt"), 0);
        // The NACK delay crosses the 50 ms link at least once; the mean is the sum over the lost.
        const double lost = rtctest::last_report_video("rtp_lost_cnt");
        const double rtt = rtctest::last_report_video("rtp_nack_rtt_ms");
        const double rtt_total = rtctest::last_report_video("rtp_nack_rtt_total_ms");
        EXPECT_GE(rtt, 25);
        EXPECT_NEAR(rtt, rtt_total / lost, 1.0);
        if (GetParam().chromium) {
            EXPECT_GT(rtctest::chromium_video(peer, "nackCount"), 0);
            EXPECT_GT(rtctest::chromium_video(peer, "retransmittedPacketsReceived"), 0);
            ravu_p2p_rtc_close(h, 0);
            return;
        }
        const rtctest::FrameJudgement j = rtctest::judge_frames(peer, fx);
        EXPECT_EQ(j.wrong_size, 0);
        if (GetParam().drop_every_40th) {
            EXPECT_GT(dropped, 0);
            EXPECT_EQ(j.misses, 0) << ledger->report();
            EXPECT_EQ(j.jumps, 0) << "a dropped packet was not repaired\n" << ledger->report();
        }
        ravu_p2p_rtc_close(h, 0);
    });
    ravu_p2p_log_set_quiet(quiet);
}

INSTANTIATE_TEST_SUITE_P(Rows, BrowserSessionLossyPeer,
                         ::testing::Values(LossRow{"every_40th_video", 0.0, true, false},
                                           LossRow{"loss5", 0.05, false, false},
                                           LossRow{"chromium_every_40th_video", 0.0, true, true},
                                           LossRow{"chromium_loss5", 0.05, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

} // namespace browser_session_lossy_peer_test
