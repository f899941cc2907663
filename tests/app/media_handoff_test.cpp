// The media hand-off: frames reach the ring only once the cloud link is up,
// black frames come from each channel's own file, read once and never cut, and
// talkback frames are cut to 640 u-law bytes before decoding.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/controller/cloud_status.h"
#include "app/media/media_handoff.h"
#include "capture/capture_hooks.h"
#include "common/mpi_call_log.h"
#include "device_root.h"
#include "media/ring/ring_buffer.h"
#include "platform/media/mpi_emu.h"

namespace
{

// Each test gets its own device root with /res, ring channels set up from the media info, and an
// empty black-frame cache. Teardown clears the ring and the cache and lowers the cloud link, so no
// frame or link state carries over.
class MediaHandoff : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mpi_emu_reset(); // the call log of this test's device root
        std::filesystem::create_directories(root_.Path("/res"));
        IPC_APP_Set_Media_Info();
        ASSERT_EQ(RAVU_APP_Init_Ring_Buffer(), 0);
        BlackFrameCacheReset();
    }
    void TearDown() override
    {
        ravu_ipc_ring_buffer_uninit();
        BlackFrameCacheReset();
        // Tests raise the link; lowering it here means the next test starts with the link down,
        // which FramesWaitForTheCloudLink relies on.
        SetMqttStatus(0);
    }
    // The newest frame of a channel as a reader sees it; "" when none.
    static std::string Newest(int channel, int user)
    {
        // A null node means nothing to read for that channel and user; the std::string copies the
        // bytes out of the node.
        Ring_Buffer_Node_S* node = ravu_ipc_ring_buffer_get_video_frame(channel, user, FALSE);
        if (node == nullptr) {
            return "";
        }
        return std::string(reinterpret_cast<const char*>(node->rawData), node->size);
    }
    DeviceRoot root_;
};

TEST_F(MediaHandoff, FramesWaitForTheCloudLink)
{
    // The fixture has already set up the ring, so a second init returns -3.
    EXPECT_EQ(RAVU_APP_Init_Ring_Buffer(), -3) << "the channels exist once";
    std::string idr = "\x00\x00\x00\x01\x65live";
    MEDIA_FRAME_S f{E_VIDEO_I_FRAME, reinterpret_cast<BYTE_T*>(idr.data()), static_cast<UINT_T>(idr.size()),
                    1, 1};
    // With the link down the put still returns 0, yet nothing reaches channel 0.
    EXPECT_EQ(RAVU_APP_Put_Frame(0, &f), 0);
    EXPECT_EQ(Newest(0, 0), "");
    SetMqttStatus(1);
    EXPECT_EQ(RAVU_APP_Put_Frame(0, &f), 0);
    // After the link comes up, the same frame is stored and a fresh user, 1, reads it.
    EXPECT_EQ(Newest(0, 1), idr);
}

TEST_F(MediaHandoff, BlackFramesAreEachChannelsOwnReadOnceAndNeverCut)
{
    SetMqttStatus(1);
    // A file of exactly BLACK_FRAME_MAX bytes must come back whole. The tiny 360p file shows that
    // each channel reads its own file.
    const std::string big(BLACK_FRAME_MAX, 'B');
    root_.Write(BLACK_FRAME_720P, big);
    root_.Write(BLACK_FRAME_360P, "small-360");
    SendBlackScreen(0);
    SendBlackScreen(1);
    EXPECT_EQ(Newest(0, 0), big);
    EXPECT_EQ(Newest(1, 0), "small-360");

    // Read once: a changed file is not seen until the cache is reset.
    root_.Write(BLACK_FRAME_360P, "changed");
    SendBlackScreen(1);
    EXPECT_EQ(Newest(1, 1), "small-360");

    // One byte over the bound: refused whole.
    BlackFrameCacheReset();
    // The ring is rebuilt so the channels hold none of the earlier black frames, which lets the ""
    // checks below mean refusal.
    ravu_ipc_ring_buffer_uninit();
    ASSERT_EQ(RAVU_APP_Init_Ring_Buffer(), 0);
    root_.Write(BLACK_FRAME_720P, big + "X");
    // With the 360p file removed, channel 1 has nothing to send either.
    std::filesystem::remove(root_.Path(BLACK_FRAME_360P));
    SendBlackScreen(0);
    SendBlackScreen(1);
    SendBlackScreen(2);
    EXPECT_EQ(Newest(0, 2), "");
    EXPECT_EQ(Newest(1, 2), "");
}

TEST_F(MediaHandoff, ThePictureAfterBlackResumesOnlyFromAnIdr)
{
    SetMqttStatus(1);
    root_.Write(BLACK_FRAME_720P, "black-720");
    root_.Write(BLACK_FRAME_360P, "black-360");
    std::string p_frame = "\x00\x00\x00\x01\x41p";
    std::string i_frame = "\x00\x00\x00\x01\x65i";
    // Wraps the string's bytes without copying them first, so data must outlive the call; every
    // put returns 0, even when the frame is held back.
    auto put = [](int channel, std::string& data, MEDIA_FRAME_TYPE_E type) {
        MEDIA_FRAME_S f{type, reinterpret_cast<BYTE_T*>(data.data()), static_cast<UINT_T>(data.size()), 1, 1};
        EXPECT_EQ(RAVU_APP_Put_Frame(channel, &f), 0);
    };
    // The channel argument of each logged RequestIDR call, in order, so whole lists can be
    // compared.
    auto idr_requests = [] {
        std::vector<long long> chns;
        for (const ravu_test::LoggedCall& c : ravu_test::CallsNamed("HI_MPI_VENC_RequestIDR")) {
            chns.push_back(c.args.at(0));
        }
        return chns;
    };
    // Requests already in the log form the baseline; only those this test causes are compared.
    const std::vector<long long> before = idr_requests();
    SendBlackScreen(1);
    EXPECT_EQ(Newest(1, 3), "black-360");
    put(1, p_frame, E_VIDEO_PB_FRAME); // as the hold ends, before the encoder's IDR
    EXPECT_EQ(Newest(1, 3), "black-360") << "no P-frame decoded against black";
    put(1, p_frame, E_VIDEO_PB_FRAME);
    EXPECT_EQ(Newest(1, 3), "black-360");
    std::vector<long long> want = before;
    want.push_back(1);
    // Two P-frames were held back, yet only one request was made.
    EXPECT_EQ(idr_requests(), want) << "one IDR asked for, of that channel";
    put(0, i_frame, E_VIDEO_I_FRAME);
    put(0, p_frame, E_VIDEO_PB_FRAME);
    // The same user reads channel 0 twice and gets the I-frame, then the P-frame, in the order
    // they were put.
    EXPECT_EQ(Newest(0, 3), i_frame);
    EXPECT_EQ(Newest(0, 3), p_frame) << "the other channel was never black";
    // An I-frame on channel 1 ends the hold; the P-frame after it passes, and no further IDR is
    // requested.
    put(1, i_frame, E_VIDEO_I_FRAME);
    EXPECT_EQ(Newest(1, 3), i_frame);
    put(1, p_frame, E_VIDEO_PB_FRAME);
    EXPECT_EQ(Newest(1, 3), p_frame);
    EXPECT_EQ(idr_requests(), want);
}

TEST_F(MediaHandoff, TalkbackIsCutTo640UlawBytes)
{
    // The u-law bytes fed in, and the length expected as SendStream's second argument.
    struct Case {
        UINT_T ulaw;
        long long pcm;
    };
    // Each u-law byte becomes one 16-bit sample: 160 gives 320. Input over 640 is cut to 640, so
    // 641 and 4000 both give 1280.
    for (const Case& c : std::vector<Case>{{160, 320}, {640, 1280}, {641, 1280}, {4000, 1280}}) {
        SCOPED_TRACE(c.ulaw);
        std::vector<BYTE_T> ulaw(c.ulaw, 0x55); // exactly the frame's length: ASan sees any over-read
        TRANSFER_AUDIO_FRAME_S frame{};
        frame.audio_codec = RAVU_CODEC_AUDIO_G711U;
        frame.audio_sample = 8000;
        frame.audio_databits = 16;
        frame.p_audio_buf = ulaw.data();
        frame.buf_len = c.ulaw;
        // Counting first means each frame must add exactly one SendStream call.
        const size_t before = ravu_test::CallsNamed("HI_MPI_ADEC_SendStream").size();
        __RAVU_APP_rev_audio_cb(&frame, 0);
        const std::vector<ravu_test::LoggedCall> calls = ravu_test::CallsNamed("HI_MPI_ADEC_SendStream");
        ASSERT_EQ(calls.size(), before + 1);
        // The call's first argument is expected to be 0.
        EXPECT_EQ(calls.back().args.at(0), 0);
        EXPECT_EQ(calls.back().args.at(1), c.pcm);
    }
}

} // namespace
