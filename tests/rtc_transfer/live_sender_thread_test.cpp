// The sender thread over the real ring buffer and the in-memory engine: the
// reader joins at an I-frame, pts 0 becomes the time stamp in microseconds,
// a frame the engine failed to take is offered again, the RTP header after a
// shorter head keeps nothing of the longer one before it, and audio follows.
#include "../common/wait_until.h"
#include "media/ring/ring_buffer.h"
#include "media_fixture.h"
#include "rtc/transfer/media/live_sender.h"

#include <atomic>
#include <thread>

namespace live_sender_thread_test
{

namespace
{

using namespace mediatest;

// Runs the sender thread __p2p_video_send_proc against two ring channels that are filled before it
// starts: kSub for video and kAudio for audio. The ring's clock is pinned by ring_now. SetUp
// initialises both channels, the audio codec and the slot's clarity before any append. TearDown
// joins the thread before stopping and freeing the ring, then clears the time hook. start hands
// the thread an argument that points at the two flags. The test waits for records, then joins the
// thread and reads them only after the join.
constexpr INT_T kSub = 1;
constexpr INT_T kAudio = 9;

UINT64_T ring_now()
{
    // Because every frame is appended at 1000 ms, each frame's time is 1000 ms and its RTP time
    // stamp is 1000000 µs.
    return 1000; // every frame is appended at 1000 ms
}

class LiveSenderThreadTest : public MediaSlotTest
{
protected:
    void SetUp() override
    {
        MediaSlotTest::SetUp();
        ravu_ipc_ring_buffer_set_time_hooks(nullptr, ring_now);
        ASSERT_EQ(ravu_ipc_ring_buffer_init(kSub, 512, 25, 4, nullptr), 0);
        ASSERT_EQ(ravu_ipc_ring_buffer_init(kAudio, 64, 25, 4, nullptr), 0);
        p2p_ctl().AVInfo.audio_codec = 133;
        slot().curClarity = QZ_VIDEO_CLARITY_INNER_STANDARD;
    }
    void TearDown() override
    {
        stop();
        ravu_ipc_ring_buffer_stop();
        ravu_ipc_ring_buffer_uninit();
        ravu_ipc_ring_buffer_set_time_hooks(nullptr, nullptr);
        MediaSlotTest::TearDown();
    }
    void start()
    {
        // Both flags are atomic because the thread reads them while the test writes them.
        stat_ = 1;
        running_ = 1;
        arg_ = {0, &stat_, &running_, nullptr};
        sender_ = std::thread(__p2p_video_send_proc, &arg_);
    }
    void stop()
    {
        // The joinable check lets TearDown call stop again after a test has already stopped the
        // thread.
        if (sender_.joinable()) {
            // The thread must leave its loop once stat_ is 2, or join would block.
            stat_ = 2;
            sender_.join();
        }
    }
    std::atomic<INT_T> stat_{0};
    std::atomic<INT_T> running_{0};
    TRANSFER_SENDER_ARG_S arg_{};
    std::thread sender_;
};

TEST_F(LiveSenderThreadTest, JoinsAtAnIFrameRetriesAFailedSendAndStampsInMicroseconds)
{
    // The P-frame ahead of the IDR must be skipped because the reader joins at the I-frame. The
    // 2600-byte IDR then goes in three pieces and p2 in one.
    const Bytes p = annexb_unit(0x41, 300);
    const Bytes idr = annexb_unit(0x65, 2600);
    const Bytes p2 = annexb_unit(0x41, 400);
    ASSERT_EQ(
        ravu_ipc_ring_buffer_append_data(kSub, p.data(), static_cast<UINT_T>(p.size()), E_VIDEO_PB_FRAME, 0),
        0);
    ASSERT_EQ(ravu_ipc_ring_buffer_append_data(kSub, idr.data(), static_cast<UINT_T>(idr.size()),
                                               E_VIDEO_I_FRAME, 0),
              0);
    ASSERT_EQ(ravu_ipc_ring_buffer_append_data(kSub, p2.data(), static_cast<UINT_T>(p2.size()),
                                               E_VIDEO_PB_FRAME, 0),
              0);
    const Bytes pcm(640, 0x55);
    ASSERT_EQ(ravu_ipc_ring_buffer_append_data(kAudio, pcm.data(), 640, E_AUDIO_FRAME, 0), 0);
    // The failed first packet makes the thread offer the IDR again, which vIFrameCnt checks later.
    engine_.script_sends({-1}); // the engine fails the first packet once
    slot().cmd = P2P_VIDEO | P2P_AUDIO;
    start();
    ASSERT_TRUE(
        ravu_test::wait_until([&] { return engine_.records(1).size() >= 4 && !engine_.records(2).empty(); }));
    stop();
    std::vector<Record> recs;
    for (const Bytes& b : engine_.records(1)) {
        recs.push_back(parse(b));
    }
    ASSERT_EQ(recs.size(), 4u) << "the IDR in three pieces, then the P-frame";
    const std::vector<Record> key(recs.begin(), recs.begin() + 3);
    EXPECT_EQ(rebuild_nal(key), Bytes(idr.begin() + 4, idr.end()));
    for (const Record& r : key) {
        EXPECT_EQ(r.head_len, 36u);
        EXPECT_EQ(r.time_ms, 1000u);
        // pts 0 on the ring makes the time stamp the append time in microseconds: 1000 ms × 1000 =
        // 1000000.
        EXPECT_EQ(rtp_ts(r.rtp), 1000000u);
    }
    // The 28-byte head of the P-frame follows the 36-byte heads. Checking 0x80 in every packet
    // shows that no extension byte of the longer head is left in the RTP header.
    EXPECT_EQ(recs[3].head_len, 28u);
    for (const Record& r : recs) {
        EXPECT_EQ(r.rtp[0], 0x80) << "version 2, no padding, extension or CSRC";
    }
    EXPECT_EQ(rebuild_nal({recs[3]}), Bytes(p2.begin() + 4, p2.end()));
    EXPECT_EQ(slot().vIFrameCnt, 1u) << "a retried I-frame counts once";
    const Record a = parse(engine_.records(2)[0]);
    EXPECT_EQ(rtp_pt(a.rtp), 0);
    // The G.711 payload follows the 12-byte RTP header byte for byte.
    EXPECT_EQ(Bytes(a.rtp.begin() + 12, a.rtp.end()), pcm);
}

} // namespace

} // namespace live_sender_thread_test
