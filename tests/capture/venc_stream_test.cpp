// Encoders and the stream thread: frame hand-off, live-video hold, black frames on
// a stall, stop, IDR requests, and a 4 s capture checked by ffprobe and ffmpeg.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "capture/sample_comm.h"
#include "capture/video_path.h"
#include "capture_test_support.h"
#include "common/stdout_capture.h"
#include "common/subprocess.h"
#include "common/thread_state.h"
#include "common/wait_until.h"
#include "platform/media/h264_au.h"
#include "platform/media/mpi_emu.h"

using namespace capture_test;
using namespace std::chrono_literals;

namespace
{

void StartWholePath(HI_U32 w = 1920, HI_U32 h = 1080, HI_S32 rate = 25)
{
    VB_CONFIG_S cfg;
    SAMPLE_COMM_SYS_GetVideoVbConfig(&cfg);
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&cfg), 0);
    ASSERT_EQ(SAMPLE_COMM_VENC_SetOneStreamBuffer(), 0);
    ASSERT_EQ(SAMPLE_COMM_VIDEO_Start(w, h, rate), 0);
}

size_t Frames(int chn)
{
    std::lock_guard<std::mutex> lk(Hooks().mu);
    return Hooks().frames[chn].size();
}

// Frames the encoder made that the stream thread has not taken yet.
HI_U32 WaitingFrames(VENC_CHN chn)
{
    VENC_CHN_STATUS_S st{};
    return HI_MPI_VENC_QueryStatus(chn, &st) == HI_SUCCESS ? st.u32LeftStreamFrames : 0;
}

// Whether a handed-over frame is one of the stream file's access units, i.e.
// came from an encoder that reads that file.
bool IsAccessUnitOf(const StreamFixture& fx, const std::vector<uint8_t>& data)
{
    return std::any_of(fx.aus.begin(), fx.aus.end(), [&](const AccessUnit& au) {
        return au.len == data.size() && std::equal(data.begin(), data.end(), fx.bytes.begin() + au.offset);
    });
}

} // namespace

// ---- hand-off of one stream (no thread) ----

TEST(VencHandOff, PackTypeAndOffsetTable)
{
    Hooks().Reset();
    uint8_t buf[1000];
    for (size_t i = 0; i < sizeof buf; ++i) {
        buf[i] = static_cast<uint8_t>(i);
    }
    const struct {
        H264E_NALU_TYPE_E nal;
        HI_U32 offset, len;
        MEDIA_FRAME_TYPE_E type;
    } cases[] = {
        {H264E_NALU_IDRSLICE, 0, 1000, E_VIDEO_I_FRAME},
        {H264E_NALU_PSLICE, 0, 1000, E_VIDEO_PB_FRAME},
        {H264E_NALU_SPS, 0, 1000, E_VIDEO_PB_FRAME},
        {H264E_NALU_IDRSLICE, 16, 1000, E_VIDEO_I_FRAME},
    };
    for (const auto& c : cases) {
        Hooks().Reset();
        VENC_PACK_S pack{};
        pack.pu8Addr = buf;
        pack.u32Len = c.len;
        pack.u32Offset = c.offset;
        pack.DataType.enH264EType = c.nal;
        VENC_STREAM_S stream{&pack, 1, 0};
        EXPECT_EQ(SAMPLE_COMM_VENC_SaveStreamByChnIndex(1, &stream), 0);
        ASSERT_EQ(Hooks().frames[1].size(), 1u);
        const RecordedFrame& f = Hooks().frames[1][0];
        EXPECT_EQ(f.type, c.type) << c.nal;
        ASSERT_EQ(f.data.size(), c.len - c.offset);
        EXPECT_EQ(0, std::memcmp(f.data.data(), buf + c.offset, f.data.size()));
        EXPECT_GT(f.pts, 1500000000ull * 1000000ull); // wall clock, microseconds
    }
    // An offset past the pack's length is refused, not handed on as a huge frame.
    Hooks().Reset();
    VENC_PACK_S bad{};
    bad.pu8Addr = buf;
    bad.u32Len = 8;
    bad.u32Offset = 16;
    VENC_STREAM_S stream{&bad, 1, 0};
    EXPECT_EQ(SAMPLE_COMM_VENC_SaveStreamByChnIndex(0, &stream), -1);
    EXPECT_TRUE(Hooks().frames[0].empty());
}

TEST(VencHandOff, LiveVideoHoldTable)
{
    const struct {
        uint16_t wait;
        uint8_t enable;
        bool live;
    } cases[] = {
        {0, 1, true},  {0xFFFF, 1, true},  {125, 1, false}, {0x8000, 1, false},
        {0, 0, false}, {0xFFFF, 0, false}, {125, 0, false}, {0x8000, 0, false},
    };
    uint8_t buf[32] = {0, 0, 0, 1, 0x65};
    for (const auto& c : cases) {
        Hooks().Reset();
        Hooks().door_wait = c.wait;
        Hooks().video_enable = c.enable;
        VENC_PACK_S pack{};
        pack.pu8Addr = buf;
        pack.u32Len = sizeof buf;
        pack.DataType.enH264EType = H264E_NALU_PSLICE;
        VENC_STREAM_S stream{&pack, 1, 0};
        SAMPLE_COMM_VENC_SaveStreamByChnIndex(0, &stream);
        EXPECT_EQ(Hooks().frames[0].size(), c.live ? 1u : 0u) << c.wait << "/" << int(c.enable);
        EXPECT_EQ(Hooks().black[0], c.live ? 0u : 1u) << c.wait << "/" << int(c.enable);
        EXPECT_EQ(Hooks().black[1], 0u);
    }
}

// ---- the stream thread over the emulator ----

using VencStreamConcurrency = CaptureTest;

TEST_F(VencStreamConcurrency, StallGivesOneBlackFramePerChannelPerTimeout)
{
    mpi_emu_set_stall(-1, true);
    // Before the start: the stream thread starts inside it and may time out
    // before a loaded host lets the start return.
    const auto t0 = std::chrono::steady_clock::now();
    StartWholePath();
    ASSERT_TRUE(Hooks().WaitFor([] { return Hooks().black[0] >= 5; }, 60s));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // After 1 s without frames the path is rebuilt, on a loaded host perhaps
    // more than once: no rebuilt path may send black frames during the counts.
    SAMPLE_COMM_VIDEO_StopRestarts();
    SAMPLE_COMM_VENC_StopGetStream();
    std::lock_guard<std::mutex> lk(Hooks().mu);
    // Five time-outs take at least 5 x 200 ms; each gives one black frame on each channel.
    EXPECT_GE(elapsed, 5 * 200ms - 50ms);
    EXPECT_EQ(Hooks().black[0], Hooks().black[1]);
    EXPECT_TRUE(Hooks().frames[0].empty());
    EXPECT_TRUE(Hooks().frames[1].empty());
}

// With nobody taking frames the stream thread sleeps with no deadline: no
// look at the channels, no black frame, until a viewer's start kicks it;
// frames flow again then. The encoder has no thread to wake: its frame timer
// is the channel descriptor's, which wakes only a reader waiting on it.
TEST_F(VencStreamConcurrency, NobodyTakingFramesLeavesStreamThreadAndFrameTimerAsleepUntilAKick)
{
    Hooks().video_enable = 0;
    StartWholePath();
    EXPECT_TRUE(ravu_test::wait_thread_resting("GetVencStream")) << "it wakes with nobody taking frames";
    EXPECT_EQ(ravu_test::thread_named("emu_venc"), 0) << "the encoder runs a timer thread";
    Hooks().video_enable = 1;
    SAMPLE_COMM_WakeCapture();
    ASSERT_TRUE(
        Hooks().WaitFor([] { return Hooks().frames[0].size() >= 3 && Hooks().frames[1].size() >= 3; }, 60s));
    EXPECT_EQ(SAMPLE_COMM_VENC_StopGetStream(), 0);
}

TEST_F(VencStreamConcurrency, CountAbove15EndsTheThreadBeforeAnySetUp)
{
    VENC_CHN chns[16] = {};
    ravu_test::StdoutCapture capture;
    ASSERT_EQ(SAMPLE_COMM_VENC_StartGetStream(chns, 16), 0);
    EXPECT_EQ(SAMPLE_COMM_VENC_StopGetStream(), 0);
    EXPECT_NE(capture.Take().find("input count invaild"), std::string::npos);
    EXPECT_TRUE(CallsNamed("HI_MPI_VENC_GetChnAttr").empty());
}

TEST_F(VencStreamConcurrency, FramesFlowOnBothChannelsAndStopJoinsPromptly)
{
    StartWholePath();
    ASSERT_TRUE(
        Hooks().WaitFor([] { return Hooks().frames[0].size() >= 3 && Hooks().frames[1].size() >= 3; }, 60s));
    {
        std::lock_guard<std::mutex> lk(Hooks().mu);
        EXPECT_EQ(Hooks().frames[0][0].type, E_VIDEO_I_FRAME);
        EXPECT_EQ(Hooks().frames[1][0].type, E_VIDEO_I_FRAME);
        EXPECT_EQ(Hooks().black[0], 0u);
    }
    mpi_emu_burst(0, 4); // frames waiting when the stop comes
    // It returns (how soon: bench/venc_stream.cpp, BM_StopWithFramesWaiting).
    EXPECT_EQ(SAMPLE_COMM_VENC_StopGetStream(), 0);
    SAMPLE_COMM_VIDEO_Stop();
    EXPECT_EQ(Hooks().hide_osd, 1u);
}

// A frame timer the host leaves without CPU is not an encoder that stopped: the
// stream thread still finds frames when its waits time out, and neither sends
// black frames nor rebuilds the path.
TEST_F(VencStreamConcurrency, FrameTimerWithoutCpuIsNoStall)
{
    ravu_test::StdoutCapture capture;
    StartWholePath();
    ASSERT_TRUE(
        Hooks().WaitFor([] { return Hooks().frames[0].size() >= 3 && Hooks().frames[1].size() >= 3; }, 60s));
    mpi_emu_hold_frame_timer(true);
    const size_t n0 = Frames(0);
    const size_t n1 = Frames(1);
    // Ten frames each with the timer held take ten 200 ms waits: longer than the
    // thread's 1 s without frames. A black frame ends the wait early.
    ASSERT_TRUE(Hooks().WaitFor(
        [&] {
            return Hooks().black[0] + Hooks().black[1] > 0 ||
                   (Hooks().frames[0].size() >= n0 + 10 && Hooks().frames[1].size() >= n1 + 10);
        },
        60s));
    mpi_emu_hold_frame_timer(false);
    SAMPLE_COMM_VIDEO_Stop();
    const std::string out = capture.Take();
    {
        std::lock_guard<std::mutex> lk(Hooks().mu);
        EXPECT_EQ(Hooks().black[0], 0u);
        EXPECT_EQ(Hooks().black[1], 0u);
        EXPECT_GE(Hooks().frames[0].size(), n0 + 10);
        EXPECT_GE(Hooks().frames[1].size(), n1 + 10);
    }
    EXPECT_EQ(out.find("stream thread ends"), std::string::npos) << out;
    EXPECT_EQ(CallsNamed("HI_MPI_VENC_CreateChn").size(), 3u);
}

namespace
{

// The teardown's stop call is HI_MPI_VENC_StopRecvFrame; only its error line
// says "StopRecvPic".
size_t EncoderStops()
{
    return CallsNamed("HI_MPI_VENC_StopRecvFrame").size();
}

} // namespace

TEST_F(VencStreamConcurrency, PlatformExitUnderARunningThreadGivesErrorsNotACrash)
{
    StartWholePath();
    ASSERT_TRUE(Hooks().WaitFor([] { return Hooks().frames[0].size() >= 2; }, 60s));
    const size_t stops = EncoderStops();
    HI_MPI_SYS_Exit(); // what a signal handler does if it forgets the thread
    const unsigned black = [] {
        std::lock_guard<std::mutex> lk(Hooks().mu);
        return Hooks().black[0];
    }();
    // Errors either way: the thread times out on the dead channels (black
    // frames), or a release fails under it and it ends, and the path is torn
    // down for a rebuild. Which comes first depends on where the thread was.
    ASSERT_TRUE(ravu_test::wait_until(
        [&] {
            {
                std::lock_guard<std::mutex> lk(Hooks().mu);
                if (Hooks().black[0] >= black + 2) {
                    return true;
                }
            }
            return EncoderStops() > stops;
        },
        60s));
    // A restart may be under way; once the platform is up again it would build
    // the path itself, and the start below would find it built.
    SAMPLE_COMM_VIDEO_StopRestarts();
    SAMPLE_COMM_VENC_StopGetStream();
    // The layer's own exit stops the thread first.
    StartWholePath();
    SAMPLE_COMM_SYS_Exit();
    VENC_CHN_STATUS_S st;
    EXPECT_NE(HI_MPI_VENC_QueryStatus(0, &st), 0);
}

TEST_F(VencStreamConcurrency, PlatformExitDuringAHandOffEndsTheThreadAndTheTeardownFails)
{
    StartWholePath();
    ASSERT_TRUE(Hooks().WaitFor([] { return Hooks().frames[0].size() >= 2; }, 60s));
    {
        std::lock_guard<std::mutex> lk(Hooks().mu);
        Hooks().hold_video = true;
    }
    // The thread now holds an encoder frame, so the exit pulls it from under it.
    ASSERT_TRUE(Hooks().WaitFor([] { return Hooks().video_held; }, 60s));
    const size_t stops = EncoderStops();
    HI_MPI_SYS_Exit();
    ravu_test::StdoutCapture capture;
    Hooks().ReleaseVideo();
    // The capture must end before any assertion can return, or the report is lost.
    const bool torn_down = ravu_test::wait_until([&] { return EncoderStops() > stops; }, 60s);
    SAMPLE_COMM_VIDEO_StopRestarts();
    const std::string out = capture.Take();
    ASSERT_TRUE(torn_down) << "no encoder stop after the exit; output:\n" << out;
    EXPECT_NE(out.find("stream thread ends: release failed"), std::string::npos) << out;
    EXPECT_NE(out.find("HI_MPI_VENC_StopRecvPic vechn[0] failed with 0xa0080010!"), std::string::npos) << out;
    const std::vector<LoggedCall> calls = CallsNamed("HI_MPI_VENC_StopRecvFrame");
    for (size_t i = stops; i < calls.size(); ++i) {
        EXPECT_NE(calls[i].ret, 0) << "a stop after the exit reported success";
    }
}

TEST_F(VencStreamConcurrency, IdrRequestReachesBothChannels)
{
    StartWholePath();
    ASSERT_TRUE(
        Hooks().WaitFor([] { return Hooks().frames[0].size() >= 3 && Hooks().frames[1].size() >= 3; }, 60s));
    mpi_emu_set_stall(-1, true);
    // Frames made before the stall wait in the stream buffer (up to its depth
    // when the stream thread is behind) and come before the request's I-frame.
    ASSERT_TRUE(ravu_test::wait_until([] { return WaitingFrames(0) == 0 && WaitingFrames(1) == 0; }, 60s));
    SAMPLE_COMM_VENC_RequestIDRAll();
    size_t n0, n1;
    {
        std::lock_guard<std::mutex> lk(Hooks().mu);
        n0 = Hooks().frames[0].size();
        n1 = Hooks().frames[1].size();
    }
    mpi_emu_set_stall(-1, false);
    // The stall holds back new frames, but one the stream thread already took
    // may still land after the counts were read: the I-frame is the first or
    // second frame after the request (the stream's own GOP is 50 frames).
    ASSERT_TRUE(Hooks().WaitFor(
        [&] { return Hooks().frames[0].size() > n0 + 1 && Hooks().frames[1].size() > n1 + 1; }, 60s));
    std::lock_guard<std::mutex> lk(Hooks().mu);
    const auto idr_within_two = [](const auto& frames, size_t n) {
        return frames[n].type == E_VIDEO_I_FRAME || frames[n + 1].type == E_VIDEO_I_FRAME;
    };
    EXPECT_TRUE(idr_within_two(Hooks().frames[0], n0));
    EXPECT_TRUE(idr_within_two(Hooks().frames[1], n1));
    const auto calls = CallsNamed("HI_MPI_VENC_RequestIDR");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args[0], 0);
    EXPECT_EQ(calls[1].args[0], 1);
}

TEST_F(VencStreamConcurrency, StartAndStopOrderOfTheWholePath)
{
    StartWholePath();
    SAMPLE_COMM_VIDEO_Stop();
    std::vector<std::string> names =
        CallNames({"HI_MPI_VI_", "HI_MPI_VPSS_", "HI_MPI_VENC_CreateChn", "HI_MPI_VENC_StartRecvFrame",
                   "HI_MPI_VENC_StopRecvFrame", "HI_MPI_VENC_DestroyChn", "HI_MPI_SYS_Bind",
                   "HI_MPI_SYS_UnBind", "HI_MPI_SYS_GetBindbyDest"});
    const std::vector<std::string> expected = {
        // start
        "HI_MPI_VI_SetDevAttr", "HI_MPI_VI_EnableDev", "HI_MPI_VI_SetDevBindPipe", "HI_MPI_VI_CreatePipe",
        "HI_MPI_VI_StartPipe", "HI_MPI_VI_SetChnAttr", "HI_MPI_VPSS_CreateGrp", "HI_MPI_VPSS_SetChnAttr",
        "HI_MPI_VPSS_EnableChn", "HI_MPI_VPSS_SetChnAttr", "HI_MPI_VPSS_EnableChn", "HI_MPI_VPSS_StartGrp",
        "HI_MPI_VENC_CreateChn", "HI_MPI_VENC_StartRecvFrame", "HI_MPI_VENC_CreateChn",
        "HI_MPI_VENC_StartRecvFrame", "HI_MPI_VENC_CreateChn", "HI_MPI_SYS_Bind", "HI_MPI_SYS_Bind",
        "HI_MPI_SYS_Bind",
        // stop
        "HI_MPI_SYS_GetBindbyDest", "HI_MPI_SYS_UnBind", "HI_MPI_SYS_GetBindbyDest", "HI_MPI_SYS_UnBind",
        "HI_MPI_SYS_GetBindbyDest", "HI_MPI_SYS_UnBind", "HI_MPI_VENC_StopRecvFrame",
        "HI_MPI_VENC_DestroyChn", "HI_MPI_VENC_StopRecvFrame", "HI_MPI_VENC_DestroyChn",
        "HI_MPI_VENC_StopRecvFrame", "HI_MPI_VENC_DestroyChn", "HI_MPI_VPSS_DisableChn",
        "HI_MPI_VPSS_DisableChn", "HI_MPI_VPSS_StopGrp", "HI_MPI_VPSS_DestroyGrp", "HI_MPI_VI_StopPipe",
        "HI_MPI_VI_DestroyPipe", "HI_MPI_VI_DisableDev"};
    EXPECT_EQ(names, expected);
    for (const LoggedCall& c : ReadCallLog()) {
        if (c.call.rfind("HI_MPI_VENC_GetStream", 0) != 0) {
            EXPECT_EQ(c.ret, 0) << c.call;
        }
    }
    // encoders: 720p CBR 1024 kbit/s GOP 50, 360p 300 kbit/s, JPEG 1280x720 buffer 921600
    const auto created = CallsNamed("HI_MPI_VENC_CreateChn");
    EXPECT_EQ(created[0].args, (std::vector<long long>{0, 96, 1280, 720, 1382400, 1, 1024, 50}));
    EXPECT_EQ(created[1].args, (std::vector<long long>{1, 96, 640, 360, 345600, 1, 300, 50}));
    EXPECT_EQ(created[2].args, (std::vector<long long>{2, 26, 1280, 720, 921600, 0, 0, 0}));
    const auto binds = CallsNamed("HI_MPI_SYS_Bind");
    EXPECT_EQ(binds[0].args, (std::vector<long long>{HI_ID_VPSS, 0, 2, HI_ID_VENC, 0, 0}));
    EXPECT_EQ(binds[1].args, (std::vector<long long>{HI_ID_VPSS, 0, 1, HI_ID_VENC, 0, 1}));
    EXPECT_EQ(binds[2].args, (std::vector<long long>{HI_ID_VPSS, 0, 2, HI_ID_VENC, 0, 2}));
    EXPECT_EQ(CallsNamed("HI_MPI_VENC_SetRcParam")[0].args, (std::vector<long long>{0, 0})); // no re-encode
}

TEST_F(VencStreamConcurrency, RebuildForAnotherFormatServesThatFormatsStream)
{
    // The SD input gets its own stream file on each channel, so the rebuild shows
    // in the output of both.
    const struct {
        const char* before;
        const char* after;
        HI_U32 w, h;
    } chn[2] = {{"1280x720.h264", "640x360.h264", 1280, 720}, {"640x360.h264", "black_360P.h264", 640, 360}};
    std::shared_ptr<const StreamFixture> before[2], after[2];
    for (int c = 0; c < 2; ++c) {
        mpi_emu_set_h264_file(chn[c].w, chn[c].h, FixtureDir() + "/" + chn[c].after, 960);
        before[c] = load_stream_fixture(FixtureDir() + "/" + chn[c].before, false);
        after[c] = load_stream_fixture(FixtureDir() + "/" + chn[c].after, false);
        ASSERT_TRUE(before[c] != nullptr && after[c] != nullptr) << chn[c].before << ", " << chn[c].after;
    }
    StartWholePath();
    ASSERT_TRUE(Hooks().WaitFor([] { return Hooks().frames[0].size() >= 1; }, 60s));
    // Recording goes on across the rebuild: the new path may hand over its first
    // frames before the call returns, and those count too.
    Hooks().Reset();
    ASSERT_EQ(SAMPLE_COMM_VIDEO_Rebuild(960, 288, 50), 0);
    const size_t at_return[2] = {Frames(0), Frames(1)};
    EXPECT_EQ(gVideoDynamicsInfo.stEncoderInfo.VpssChn[0], 4);
    const auto first_after = [&](int c) {
        const std::vector<RecordedFrame>& f = Hooks().frames[c];
        return static_cast<size_t>(
            std::find_if(f.begin(), f.end(),
                         [&](const RecordedFrame& r) { return IsAccessUnitOf(*after[c], r.data); }) -
            f.begin());
    };
    ASSERT_TRUE(Hooks().WaitFor(
        [&] {
            return first_after(0) < Hooks().frames[0].size() && first_after(1) < Hooks().frames[1].size();
        },
        60s));
    std::lock_guard<std::mutex> lk(Hooks().mu);
    for (int c = 0; c < 2; ++c) {
        const std::vector<RecordedFrame>& f = Hooks().frames[c];
        const size_t first = first_after(c);
        // The old format's frames only until the rebuild returned, then the new
        // stream from its first IDR and nothing else.
        EXPECT_LE(first, at_return[c]) << "channel " << c << ": an old frame came after the rebuild returned";
        for (size_t i = 0; i < f.size(); ++i) {
            EXPECT_TRUE(IsAccessUnitOf(i < first ? *before[c] : *after[c], f[i].data))
                << "channel " << c << " frame " << i << " of " << f.size() << ", first of the new format "
                << first;
        }
        const AccessUnit& idr = after[c]->aus[after[c]->first_idr];
        const auto idr_at = after[c]->bytes.begin() + static_cast<std::ptrdiff_t>(idr.offset);
        EXPECT_EQ(f[first].type, E_VIDEO_I_FRAME) << c;
        EXPECT_TRUE(f[first].data ==
                    std::vector<uint8_t>(idr_at, idr_at + static_cast<std::ptrdiff_t>(idr.len)))
            << "channel " << c << ": the new format's first frame is not its file's first IDR";
    }
}

// ---- the path comes back by itself after a fault of the stream thread ----

struct StreamFault {
    const char* name;
    bool (*inject)(); // false when the fault did not take
};

const StreamFault kStreamFaults[] = {
    {"stall",
     [] {
         // No frames until the stream thread gives up on them and ends; the
         // rebuild waits a back-off of a second before it starts another.
         mpi_emu_set_stall(-1, true);
         const bool ended =
             ravu_test::wait_until([] { return ravu_test::thread_named("GetVencStream") == 0; });
         mpi_emu_set_stall(-1, false);
         return ended;
     }},
    {"failed select",
     [] {
         mpi_emu_fail_call("select", 1, -1);
         return true;
     }},
    {"failed release",
     [] {
         mpi_emu_fail_call("HI_MPI_VENC_ReleaseStream", 1, -1);
         return true;
     }},
};

class VencStreamRestart : public CaptureTest, public testing::WithParamInterface<StreamFault>
{
};

TEST_P(VencStreamRestart, ThePathIsRebuiltAndFramesFlowAgainOnBothChannels)
{
    ravu_test::StdoutCapture capture;
    StartWholePath();
    ASSERT_TRUE(
        Hooks().WaitFor([] { return Hooks().frames[0].size() >= 3 && Hooks().frames[1].size() >= 3; }, 60s));
    ASSERT_TRUE(GetParam().inject()) << "the stream thread went on through the fault";
    // Torn down and built again for the same input: a second set of encoders.
    ASSERT_TRUE(ravu_test::wait_until([] { return CallsNamed("HI_MPI_VENC_CreateChn").size() >= 6; }, 60s));
    const size_t n0 = Frames(0);
    const size_t n1 = Frames(1);
    ASSERT_TRUE(Hooks().WaitFor(
        [&] { return Hooks().frames[0].size() >= n0 + 10 && Hooks().frames[1].size() >= n1 + 10; }, 60s));
    SAMPLE_COMM_VIDEO_Stop();
    const std::string out = capture.Take();
    // The first attempt after the first back-off; each attempt logged once
    // (a rebuild that lands inside the stall may need a second).
    EXPECT_NE(out.find("video path restart 1 in 1 s"), std::string::npos) << out;
    for (const char* line : {"video path restart 1 ", "video path restart 2 "}) {
        const size_t at = out.find(line);
        EXPECT_TRUE(at == std::string::npos || out.find(line, at + 1) == std::string::npos) << line;
    }
    EXPECT_EQ(out.find("video path restart 3 "), std::string::npos);
    const auto created = CallsNamed("HI_MPI_VENC_CreateChn");
    ASSERT_GE(created.size(), 6u);
    EXPECT_EQ(created[3].args, created[0].args); // the same 720p main stream
    // The snapshot channel came back with the rest.
    EXPECT_EQ(SAMPLE_COMM_VIDEO_Start(1920, 1080, 25), 0);
    EXPECT_EQ(SAMPLE_COMM_VIDEO_Snapshot(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, VencStreamRestart, testing::ValuesIn(kStreamFaults),
                         [](const testing::TestParamInfo<StreamFault>& i) {
                             std::string n;
                             for (const char* c = i.param.name; *c != '\0'; ++c) {
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return n;
                         });

// The waits between rebuilds of a path that keeps failing, step by step from
// the first (1 s): doubling, and never above 30 s however long it goes on.
TEST(VideoPathRestartWait, DoublesFromOneSecondUpToThirtySeconds)
{
    const HI_U32 steps[] = {1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30};
    HI_U32 wait = 1;
    for (size_t k = 0; k + 1 < sizeof(steps) / sizeof(steps[0]); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(wait, steps[k]);
        wait = SAMPLE_COMM_VIDEO_NextRestartWait(wait);
        EXPECT_EQ(wait, steps[k + 1]);
    }
    // From any wait at all, the next one stays within the cap.
    for (const HI_U32 w : {15u, 29u, 30u, 31u, 1000u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(w);
        EXPECT_LE(SAMPLE_COMM_VIDEO_NextRestartWait(w), 30u);
        EXPECT_GE(SAMPLE_COMM_VIDEO_NextRestartWait(w), 1u);
    }
}

// Rebuilt paths that give no frame wait 1 s, 2 s, 4 s before the next attempt,
// one line each.
TEST_F(VencStreamConcurrency, RestartsBackOffWhileRebuiltPathsGiveNoFrame)
{
    ravu_test::StdoutCapture capture;
    StartWholePath();
    ASSERT_TRUE(Hooks().WaitFor([] { return Hooks().frames[0].size() >= 3; }, 60s));
    mpi_emu_fail_calls("select", 3, -1); // three in a row, none good between
    ASSERT_TRUE(ravu_test::wait_until([] { return CallsNamed("HI_MPI_VENC_CreateChn").size() >= 12; }, 60s));
    const size_t n0 = Frames(0);
    ASSERT_TRUE(Hooks().WaitFor([&] { return Hooks().frames[0].size() >= n0 + 10; }, 60s));
    SAMPLE_COMM_VIDEO_Stop();
    const std::string out = capture.Take();
    size_t at = 0;
    for (const char* line :
         {"video path restart 1 in 1 s", "video path restart 2 in 2 s", "video path restart 3 in 4 s"}) {
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << out;
        EXPECT_EQ(out.find(line, at + 1), std::string::npos) << line;
    }
    EXPECT_EQ(out.find("video path restart 4"), std::string::npos);
}

// An encoder that does not start fails the start: what did start is stopped
// (no encoder channel, stream thread or input left), and the next start
// brings the whole path up.
TEST_F(VencStreamConcurrency, FailedEncoderStartFailsTheStartAndLeavesNoHalfPath)
{
    VB_CONFIG_S cfg;
    SAMPLE_COMM_SYS_GetVideoVbConfig(&cfg);
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&cfg), 0);
    ASSERT_EQ(SAMPLE_COMM_VENC_SetOneStreamBuffer(), 0);
    mpi_emu_fail_call("HI_MPI_VENC_CreateChn", 2, -1); // the sub stream's encoder, after the main one's
    EXPECT_NE(SAMPLE_COMM_VIDEO_Start(1920, 1080, 25), 0);
    const auto good = [](const char* name) {
        const auto calls = CallsNamed(name);
        return std::count_if(calls.begin(), calls.end(), [](const LoggedCall& l) { return l.ret == 0; });
    };
    EXPECT_EQ(good("HI_MPI_VENC_CreateChn"), 1);
    EXPECT_EQ(good("HI_MPI_VENC_DestroyChn"), 1);
    EXPECT_TRUE(CallsNamed("HI_MPI_VENC_GetFd").empty());
    EXPECT_FALSE(CallsNamed("HI_MPI_VI_DisableDev").empty());
    ASSERT_EQ(SAMPLE_COMM_VIDEO_Start(1920, 1080, 25), 0);
    ASSERT_TRUE(Hooks().WaitFor([] { return Hooks().frames[0].size() >= 3; }, 60s));
    SAMPLE_COMM_VIDEO_Stop();
}

// ---- real H.264 checked by independent tools ----

using CapturePeer = CaptureTest;

TEST_F(CapturePeer, AccessUnitSplitterAgreesWithFfprobe)
{
    const std::string file = FixtureDir() + "/1280x720.h264";
    auto fx = load_stream_fixture(file, false);
    ASSERT_NE(fx, nullptr);
    int st = 0;
    const std::string out =
        ravu_test::run_command("ffprobe -v error -show_entries packet=size,flags -of csv=p=0 " + file, &st);
    ASSERT_EQ(st, 0);
    std::vector<std::pair<size_t, bool>> probe;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        probe.push_back({std::stoul(line.substr(0, comma)), line.find('K', comma) != std::string::npos});
    }
    ASSERT_EQ(fx->aus.size(), probe.size());
    for (size_t i = 0; i < probe.size(); ++i) {
        EXPECT_EQ(fx->aus[i].len, probe[i].first) << i;
        EXPECT_EQ(fx->aus[i].idr, probe[i].second) << i;
    }
}

TEST_F(CapturePeer, FourSecondCaptureIsValidH264AtBothSizes)
{
    StartWholePath();
    // 4 s at 25 fps, plus a loop of the 4 s file: the joint must decode too.
    ASSERT_TRUE(Hooks().WaitFor(
        [] { return Hooks().frames[0].size() >= 110 && Hooks().frames[1].size() >= 110; }, 15s));
    SAMPLE_COMM_VENC_StopGetStream();
    const struct {
        int ch;
        const char* size;
    } outs[] = {{0, "1280,720"}, {1, "640,360"}};
    for (const auto& o : outs) {
        const std::string path = root_ + "/ch" + std::to_string(o.ch) + ".h264";
        {
            std::ofstream f(path, std::ios::binary);
            std::lock_guard<std::mutex> lk(Hooks().mu);
            for (const RecordedFrame& fr : Hooks().frames[o.ch]) {
                f.write(reinterpret_cast<const char*>(fr.data.data()), fr.data.size());
            }
        }
        int st = 0;
        const std::string info = ravu_test::run_command(
            "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,r_frame_rate "
            "-of csv=p=0 " +
                path,
            &st);
        ASSERT_EQ(st, 0) << info;
        EXPECT_EQ(info, std::string("h264,") + o.size + ",25/1\n");
        const std::string flags =
            ravu_test::run_command("ffprobe -v error -show_entries packet=flags -of csv=p=0 " + path, &st);
        std::istringstream in(flags);
        std::string line;
        size_t n = 0;
        std::vector<size_t> keys;
        while (std::getline(in, line)) {
            if (line.find('K') != std::string::npos) {
                keys.push_back(n);
            }
            ++n;
        }
        ASSERT_GE(keys.size(), 3u);
        EXPECT_EQ(keys[0], 0u);
        for (size_t i = 1; i < keys.size(); ++i) {
            EXPECT_EQ(keys[i] - keys[i - 1], 50u);
        }
        const std::string errors =
            ravu_test::run_command("ffmpeg -nostdin -v error -i " + path + " -f null - 2>&1", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(errors, "") << "decode errors on channel " << o.ch;
    }
}
