// A viewer's first seconds as the ring holds them, decoded by ffmpeg: a live
// viewer sees 1.25 s of black, then the picture from an IDR; a streaming
// viewer gets the picture from an IDR at once; every frame keeps its
// channel's size (1280x720 and 640x360).
#include <gtest/gtest.h>

#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/controller/cloud_status.h"
#include "app/media/media_handoff.h"
#include "app/media/transfer_events.h"
#include "common/media_fixtures.h"
#include "common/wait_until.h"
#include "controller_fixture.h"
#include "media/ring/ring_buffer.h"
#include "platform/sys_clock.h"
#include "ring_dump.h"

namespace
{

constexpr double kBlackLuma = 20; // black is luma 16

struct Picture {
    size_t black = 0;         // black frames before the first picture frame
    bool picture_key = false; // the first picture frame is an IDR
    size_t pictures = 0;
    bool sizes_ok = true;
};

Picture Analyse(const std::vector<ProbedFrame>& frames, int width, int height)
{
    Picture p;
    bool seen = false;
    for (const ProbedFrame& f : frames) {
        p.sizes_ok = p.sizes_ok && f.width == width && f.height == height;
        if (f.luma < kBlackLuma && !seen) {
            ++p.black;
            continue;
        }
        if (!seen) {
            p.picture_key = f.key;
            seen = true;
        }
        ++p.pictures;
    }
    return p;
}

class LiveStartPeer : public ControllerBench
{
protected:
    void SetUp() override
    {
        ControllerBench::SetUp();
        const std::string fx =
            ravu_test::make_media_fixtures("app-media-fixtures", {"black_720P.h264", "black_360P.h264"});
        std::filesystem::create_directories(root_.Path("/res"));
        std::filesystem::copy_file(fx + "/black_720P.h264", root_.Path(BLACK_FRAME_720P),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(fx + "/black_360P.h264", root_.Path(BLACK_FRAME_360P),
                                   std::filesystem::copy_options::overwrite_existing);
        BlackFrameCacheReset();
        IPC_APP_Set_Media_Info();
        ASSERT_EQ(RAVU_APP_Init_Ring_Buffer(), 0);
        SetMqttStatus(1);
        ASSERT_NO_FATAL_FAILURE(StartLoop());
    }
    void TearDown() override
    {
        ControllerBench::TearDown();
        ravu_ipc_ring_buffer_uninit();
        BlackFrameCacheReset();
    }

    // Dumps both channels from just before `event` for 3 s of channel 0.
    void DumpAround(TRANSFER_EVENT_E event, UINT_T type, const std::string& name)
    {
        RingDump dump(root_.Path("/" + name));
        ASSERT_TRUE(ravu_test::wait_until([&] { return dump.Count(0) > 0 && dump.Count(1) > 0; }));
        // A phone's start carries a channel record, the streamer's its source type alone.
        C2C_TRANS_CTRL_VIDEO_START args{0, type};
        UINT_T source = type;
        ASSERT_EQ(__RAVU_APP_p2p_event_cb(
                      event, event == TRANS_STREAMING_VIDEO_START ? static_cast<VOID_T*>(&source) : &args),
                  0);
        ASSERT_TRUE(ravu_test::wait_until([&] { return dump.Count(0) >= 75; }));
        dump.Stop();
        files_[0] = dump.File(0);
        files_[1] = dump.File(1);
        stamps_[0] = dump.Stamps(0);
        stamps_[1] = dump.Stamps(1);
    }

    std::string files_[2];
    std::vector<uint64_t> stamps_[2];
};

TEST_F(LiveStartPeer, ALiveViewerSeesBlackForAboutOneAndAQuarterSecondsThenAnIdr)
{
    ASSERT_NO_FATAL_FAILURE(DumpAround(TRANS_LIVE_VIDEO_START, TRANSFER_SOURCE_TYPE_P2P, "live"));
    std::string errors;
    EXPECT_TRUE(DecodesCleanly(files_[0], &errors)) << errors;
    const Picture main = Analyse(ProbeFrames(files_[0]), 1280, 720);
    EXPECT_TRUE(main.sizes_ok);
    // 125 ticks of 10 ms at 25 frames a second, and the frames before the event.
    EXPECT_GE(main.black, 28u);
    EXPECT_LE(main.black, 40u);
    EXPECT_TRUE(main.picture_key) << "the picture starts with an IDR";
    EXPECT_GE(main.pictures, 25u);

    EXPECT_TRUE(DecodesCleanly(files_[1], &errors)) << errors;
    const Picture sub = Analyse(ProbeFrames(files_[1]), 640, 360);
    EXPECT_TRUE(sub.sizes_ok);
    EXPECT_TRUE(sub.picture_key);
    EXPECT_GE(sub.black, 28u);
}

TEST_F(LiveStartPeer, AStreamingViewerGetsThePictureAtOnceFromAnIdr)
{
    ASSERT_NO_FATAL_FAILURE(DumpAround(TRANS_STREAMING_VIDEO_START, TRANSFER_SOURCE_TYPE_STREAMER, "stream"));
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        std::string errors;
        EXPECT_TRUE(DecodesCleanly(files_[c], &errors)) << errors;
        const Picture p = Analyse(ProbeFrames(files_[c]), c == 0 ? 1280 : 640, c == 0 ? 720 : 360);
        EXPECT_TRUE(p.sizes_ok);
        EXPECT_LE(p.black, 5u);
        EXPECT_TRUE(p.picture_key) << "no P-frame of the picture decoded against black";
    }
}

// A device whose clock was set from the cloud runs off the host's by up to a
// second or more. The picture after the hold must go on at the stream's
// rate: a jump in the stamps makes a player hold the picture for the jump,
// then show the frames it held at once.
TEST_F(LiveStartPeer, ThePictureAfterTheHoldGoesOnAtTheStreamsRate)
{
    constexpr uint64_t kFrameUs = 40000; // 25 frames a second
    for (const long long skew_us : {-900000LL, 1500000LL}) {
        SCOPED_TRACE("device clock moved by " + std::to_string(skew_us) + " us");
        timeval now{};
        gettimeofday(&now, nullptr);
        const long long want = now.tv_sec * 1000000LL + now.tv_usec + skew_us;
        const timeval set{static_cast<time_t>(want / 1000000), static_cast<suseconds_t>(want % 1000000)};
        ASSERT_EQ(plat_settimeofday(&set), 0);
        ASSERT_NO_FATAL_FAILURE(DumpAround(TRANS_LIVE_VIDEO_START, TRANSFER_SOURCE_TYPE_P2P, "rate"));
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(c);
            const std::vector<ProbedFrame> frames = ProbeFrames(files_[c]);
            const std::vector<uint64_t>& st = stamps_[c];
            ASSERT_EQ(frames.size(), st.size());
            const size_t first = Analyse(frames, c == 0 ? 1280 : 640, c == 0 ? 720 : 360).black;
            ASSERT_GT(first, 0u);
            ASSERT_LT(first + 25, st.size()) << "a second of picture";
            // Black to picture: the next frame's step, not a pause.
            const auto step = static_cast<int64_t>(st[first] - st[first - 1]);
            EXPECT_GT(step, 0);
            EXPECT_LE(step, static_cast<int64_t>(3 * kFrameUs));
            // The picture's first second by its stamps holds a second of frames.
            size_t in_second = 0;
            for (size_t i = first; i < st.size() && st[i] < st[first] + 1000000; ++i) {
                ++in_second;
            }
            EXPECT_LE(in_second, 27u);
        }
        TearDown();
        SetUp();
    }
}

} // namespace
