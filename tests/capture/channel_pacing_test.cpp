// The emulated encoder and audio input pace their frames with no thread of
// their own: a reader selecting on both encoder channels and the audio input
// wakes at each frame's time, once for the pair of encoder frames, and takes
// frames stamped one frame time apart.
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "capture/sample_comm.h"
#include "capture_test_support.h"
#include "common/talk_audio.h"
#include "common/thread_state.h"
#include "platform/media/mpi_aio.h"
#include "platform/media/mpi_emu.h"
#include "platform/media/mpi_emu_audio.h"

using namespace capture_test;

namespace
{

const HI_U64 kFrameUs = 40000; // 25 pictures a second; 320 samples at 8 kHz

// Stamps one frame time apart, or a whole number of them where the reader
// fell far behind and the source skipped rather than burst.
void ExpectPaced(const std::vector<HI_U64>& stamps, const char* what)
{
    size_t one_step = 0;
    for (size_t i = 1; i < stamps.size(); ++i) {
        const HI_U64 gap = stamps[i] - stamps[i - 1];
        EXPECT_TRUE(stamps[i] > stamps[i - 1] && gap % kFrameUs == 0)
            << what << " frame " << i << ": " << gap;
        one_step += gap == kFrameUs ? 1 : 0;
    }
    EXPECT_GE(one_step * 10, (stamps.size() - 1) * 9) << what << ": frames skipped, not paced";
}

HI_U64 SteadyNowUs()
{
    return static_cast<HI_U64>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

} // namespace

using ChannelPacing = CaptureTest;

TEST_F(ChannelPacing, ASelectingReaderGetsFramesAtTheirTimeWithNoEmulatorThread)
{
    mpi_emu_set_pcm_file(FixtureDir() + "/noise_8000_mono.pcm");
    Hooks().video_enable = 0; // the product's stream thread rests: this test reads
    const std::multiset<std::string> before = ravu_test::thread_names();
    VB_CONFIG_S cfg;
    SAMPLE_COMM_SYS_GetVideoVbConfig(&cfg);
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&cfg), 0);
    ASSERT_EQ(SAMPLE_COMM_VENC_SetOneStreamBuffer(), 0);
    ASSERT_EQ(SAMPLE_COMM_VIDEO_Start(1920, 1080, 25), 0);
    ASSERT_TRUE(ravu_test::wait_thread_resting("GetVencStream"));
    const AIO_ATTR_S a = ravu_test::TalkAioAttr();
    ASSERT_EQ(HI_MPI_AI_SetPubAttr(0, &a), 0);
    ASSERT_EQ(HI_MPI_AI_Enable(0), 0);
    ASSERT_EQ(HI_MPI_AI_EnableChn(0, 0), 0);
    const AI_CHN_PARAM_S depth = {30};
    ASSERT_EQ(HI_MPI_AI_SetChnParam(0, 0, &depth), 0);

    // Only the product's threads came (the stream reader and the path's
    // restarter): neither the encoder nor the audio input runs one.
    std::multiset<std::string> added = ravu_test::thread_names();
    for (const std::string& n : before) {
        const auto it = added.find(n);
        if (it != added.end()) {
            added.erase(it);
        }
    }
    EXPECT_EQ(added, (std::multiset<std::string>{"GetVencStream", "video_restart"}));

    const int fds[3] = {HI_MPI_VENC_GetFd(0), HI_MPI_VENC_GetFd(1), HI_MPI_AI_GetFd(0, 0)};
    for (int fd : fds) {
        ASSERT_GE(fd, 0);
        ASSERT_LT(fd, FD_SETSIZE);
    }
    std::vector<HI_U64> video[2], audio;
    const pid_t me = ravu_test::this_tid();
    const long sleeps0 = ravu_test::thread_sleeps(me);
    const HI_U64 start_us = SteadyNowUs();
    const size_t kWanted = 25;
    while (video[0].size() < kWanted || video[1].size() < kWanted || audio.size() < kWanted) {
        fd_set set;
        FD_ZERO(&set);
        for (int fd : fds) {
            FD_SET(fd, &set);
        }
        timeval tv = {5, 0};
        ASSERT_GT(select(*std::max_element(fds, fds + 3) + 1, &set, nullptr, nullptr, &tv), 0)
            << "no frame within 5 s";
        for (VENC_CHN c = 0; c < 2; ++c) {
            if (!FD_ISSET(fds[c], &set)) {
                continue;
            }
            VENC_PACK_S pack{};
            VENC_STREAM_S st{&pack, 1, 0};
            ASSERT_EQ(HI_MPI_VENC_GetStream(c, &st, 0), 0) << "channel " << c << " read ready with no frame";
            EXPECT_LE(pack.u64PTS, SteadyNowUs());
            video[c].push_back(pack.u64PTS);
            ASSERT_EQ(HI_MPI_VENC_ReleaseStream(c, &st), 0);
        }
        if (FD_ISSET(fds[2], &set)) {
            AUDIO_FRAME_S f;
            ASSERT_EQ(HI_MPI_AI_GetFrame(0, 0, &f, nullptr, 0), 0) << "audio read ready with no frame";
            EXPECT_LE(f.u64TimeStamp, SteadyNowUs());
            audio.push_back(f.u64TimeStamp);
            ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, 0, &f, nullptr), 0);
        }
    }
    const long sleeps = ravu_test::thread_sleeps(me) - sleeps0;
    const HI_U64 elapsed_us = SteadyNowUs() - start_us;

    // Both channels share each frame's time; each source keeps its rhythm.
    const size_t pairs = std::min(video[0].size(), video[1].size());
    for (size_t i = 0; i < pairs; ++i) {
        EXPECT_EQ(video[0][i], video[1][i]) << "pair " << i;
    }
    ExpectPaced(video[0], "channel 0");
    ExpectPaced(video[1], "channel 1");
    ExpectPaced(audio, "audio");
    // Never faster than the frame time.
    EXPECT_LE(video[0].size(), elapsed_us / kFrameUs + 2);
    EXPECT_LE(audio.size(), elapsed_us / kFrameUs + 2);
    // The counts are what was taken plus what waits (nobody else took any),
    // once both sources stop.
    mpi_emu_set_stall(-1, true);
    mpi_emu_set_ai_stall(true);
    for (VENC_CHN c = 0; c < 2; ++c) {
        VENC_CHN_STATUS_S st{};
        ASSERT_EQ(HI_MPI_VENC_QueryStatus(c, &st), 0);
        EXPECT_EQ(mpi_emu_delivered(c), video[c].size() + st.u32LeftStreamFrames) << c;
    }
    size_t audio_left = 0;
    for (AUDIO_FRAME_S f; HI_MPI_AI_GetFrame(0, 0, &f, nullptr, 0) == 0; ++audio_left) {
        ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, 0, &f, nullptr), 0);
    }
    const MpiEmuAiChn ai = mpi_emu_audio().ai[0].chn[0];
    EXPECT_EQ(ai.dropped, 0u);
    EXPECT_EQ(ai.delivered, audio.size() + audio_left);
    // One wake for a pair of pictures, one for each audio frame: a timer per
    // channel, or a thread in between, wakes the reader more often.
    const long frames = static_cast<long>(video[0].size() + audio.size());
    EXPECT_LE(sleeps, frames + 3) << "reader woke " << sleeps << " times for " << frames << " frame times";
}
