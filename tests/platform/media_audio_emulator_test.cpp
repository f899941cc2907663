// Audio of the media-platform emulator: state and refusals of AI, AO and ADEC,
// paced PCM capture from the fixture, decoded frames recorded by the bound output,
// G.711 checked against Python's decoder, and the "/dev/acodec" driver.
#include <gtest/gtest.h>
#include <sys/select.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/file_util.h"
#include "common/subprocess.h"
#include "common/talk_audio.h"
#include "common/wait_until.h"
#include "media_emu_test_support.h"
#include "platform/media/acodec.h"
#include "platform/media/device_io.h"
#include "platform/media/mpi_adec.h"
#include "platform/media/mpi_aio.h"
#include "platform/media/mpi_emu.h"
#include "platform/media/mpi_emu_audio.h"
#include "platform/media/mpi_sys.h"

using media_emu_test::MediaEmuTest;

namespace
{

const HI_U32 kFrameBytes = 640; // 320 samples of 16 bits

AIO_ATTR_S Attr8k()
{
    return ravu_test::TalkAioAttr();
}

class MediaAudioEmulator : public MediaEmuTest
{
protected:
    void SetUp() override
    {
        MediaEmuTest::SetUp();
        pcm_ = ravu_test::read_file(media_emu_test::FixtureDir() + "/8000_mono.pcm");
        ASSERT_EQ(pcm_.size(), 64000u);
        mpi_emu_set_pcm_file(media_emu_test::FixtureDir() + "/8000_mono.pcm");
    }
    // AI device 0 channel 0 running with a user frame depth.
    void StartAi(HI_U32 depth)
    {
        const AIO_ATTR_S a = Attr8k();
        ASSERT_EQ(HI_MPI_AI_SetPubAttr(0, &a), 0);
        ASSERT_EQ(HI_MPI_AI_Enable(0), 0);
        ASSERT_EQ(HI_MPI_AI_EnableChn(0, 0), 0);
        const AI_CHN_PARAM_S p = {depth};
        ASSERT_EQ(HI_MPI_AI_SetChnParam(0, 0, &p), 0);
    }
    // ADEC channel 0 of a payload type; output device 0 channel 0 playing; bound.
    void StartTalkback(PAYLOAD_TYPE_E type, HI_U32 buf_frames = 30, bool bind = true)
    {
        ADEC_ATTR_LPCM_S lpcm{};
        const ADEC_CHN_ATTR_S ad = {type, buf_frames, ADEC_MODE_PACK, &lpcm};
        ASSERT_EQ(HI_MPI_ADEC_CreateChn(0, &ad), 0);
        const AIO_ATTR_S a = Attr8k();
        ASSERT_EQ(HI_MPI_AO_SetPubAttr(0, &a), 0);
        ASSERT_EQ(HI_MPI_AO_Enable(0), 0);
        ASSERT_EQ(HI_MPI_AO_EnableChn(0, 0), 0);
        if (bind) {
            Bind();
        }
    }
    void Bind()
    {
        const MPP_CHN_S src = {HI_ID_ADEC, 0, 0}, dst = {HI_ID_AO, 0, 0};
        ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dst), 0);
    }
    static HI_S32 Send(const std::string& bytes, HI_BOOL block = HI_FALSE)
    {
        AUDIO_STREAM_S s{};
        s.pStream = reinterpret_cast<HI_U8*>(const_cast<char*>(bytes.data()));
        s.u32Len = static_cast<HI_U32>(bytes.size());
        return HI_MPI_ADEC_SendStream(0, &s, block);
    }
    static std::string Played() { return media_emu_test::ReadDeviceFile(mpi_emu_ao_file(0, 0)); }
    // Takes one frame (waiting for the descriptor at most 1 s), copies it, releases it.
    static bool TakeFrame(std::string* data, HI_U32* seq = nullptr)
    {
        const int fd = HI_MPI_AI_GetFd(0, 0);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv = {1, 0};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) != 1) {
            return false;
        }
        AUDIO_FRAME_S f;
        AEC_FRAME_S aec;
        if (HI_MPI_AI_GetFrame(0, 0, &f, &aec, 0) != 0) {
            return false;
        }
        data->assign(reinterpret_cast<const char*>(f.u64VirAddr[0]), f.u32Len);
        if (seq != nullptr) {
            *seq = f.u32Seq;
        }
        return HI_MPI_AI_ReleaseFrame(0, 0, &f, &aec) == 0;
    }
    // Fixture bytes from frame index n on (looping at the end of the file).
    std::string Expected(size_t n, size_t frames) const
    {
        std::string out;
        size_t pos = (n * kFrameBytes) % pcm_.size();
        while (out.size() < frames * kFrameBytes) {
            out += pcm_[pos];
            pos = (pos + 1) % pcm_.size();
        }
        return out;
    }
    std::string pcm_;
};

// Suites by label: Python as the independent decoder, and calls that block.
class MediaAudioPeer : public MediaAudioEmulator
{
};
class MediaAudioConcurrency : public MediaAudioEmulator
{
};

HI_S32 AiErr(int reason)
{
    return HI_MPI_ERR(HI_ID_AI, reason);
}
HI_S32 AoErr(int reason)
{
    return HI_MPI_ERR(HI_ID_AO, reason);
}
HI_S32 AdecErr(int reason)
{
    return HI_MPI_ERR(HI_ID_ADEC, reason);
}

} // namespace

TEST_F(MediaAudioEmulator, OutOfOrderCallsGetErrors)
{
    AIO_ATTR_S a = Attr8k();
    EXPECT_EQ(HI_MPI_AI_SetPubAttr(0, &a), AiErr(HI_ERR_REASON_SYS_NOTREADY));
    Up();
    EXPECT_EQ(HI_MPI_AI_Enable(0), AiErr(HI_ERR_REASON_NOT_CONFIG));
    EXPECT_EQ(HI_MPI_AI_EnableChn(0, 0), AiErr(HI_ERR_REASON_NOT_PERM)); // device off
    a.u32PtNumPerFrm = 0;
    EXPECT_EQ(HI_MPI_AI_SetPubAttr(0, &a), AiErr(HI_ERR_REASON_ILLEGAL_PARAM));
    a = Attr8k();
    EXPECT_EQ(HI_MPI_AI_SetPubAttr(1, &a), AiErr(HI_ERR_REASON_INVALID_ID));
    ASSERT_EQ(HI_MPI_AI_SetPubAttr(0, &a), 0);
    ASSERT_EQ(HI_MPI_AI_Enable(0), 0);
    EXPECT_EQ(HI_MPI_AI_SetPubAttr(0, &a), AiErr(HI_ERR_REASON_NOT_PERM)); // device on
    EXPECT_EQ(HI_MPI_AI_GetFd(0, 0), AiErr(HI_ERR_REASON_NOT_PERM));       // channel off
    ASSERT_EQ(HI_MPI_AI_EnableChn(0, 0), 0);
    EXPECT_EQ(HI_MPI_AI_EnableVqe(0, 0), AiErr(HI_ERR_REASON_NOT_CONFIG));
    AI_TALKVQE_CONFIG_S vqe{};
    vqe.u32OpenMask = 2;
    vqe.s32WorkSampleRate = 8000;
    vqe.s32FrameSample = 160;
    EXPECT_EQ(HI_MPI_AI_SetTalkVqeAttr(0, 0, 0, 3, &vqe), AiErr(HI_ERR_REASON_INVALID_ID));
    ASSERT_EQ(HI_MPI_AI_SetTalkVqeAttr(0, 0, 0, 0, &vqe), 0);
    ASSERT_EQ(HI_MPI_AI_EnableVqe(0, 0), 0);
    EXPECT_EQ(HI_MPI_AI_SetTalkVqeAttr(0, 0, 0, 0, &vqe), AiErr(HI_ERR_REASON_NOT_PERM)); // enabled
    AUDIO_FRAME_S f{};
    EXPECT_EQ(HI_MPI_AI_GetFrame(0, 0, &f, nullptr, 0), AiErr(HI_ERR_REASON_BUF_EMPTY)); // depth 0 keeps none
    EXPECT_EQ(HI_MPI_AI_ReleaseFrame(0, 0, &f, nullptr), AiErr(HI_ERR_REASON_NOT_PERM));
    const AI_CHN_PARAM_S deep = {MAX_AUDIO_FRAME_NUM + 1};
    EXPECT_EQ(HI_MPI_AI_SetChnParam(0, 0, &deep), AiErr(HI_ERR_REASON_ILLEGAL_PARAM));

    EXPECT_EQ(HI_MPI_AO_Enable(0), AoErr(HI_ERR_REASON_NOT_CONFIG));
    EXPECT_EQ(HI_MPI_AO_EnableChn(0, 0), AoErr(HI_ERR_REASON_NOT_PERM));
    ASSERT_EQ(HI_MPI_AO_SetPubAttr(0, &a), 0);
    ASSERT_EQ(HI_MPI_AO_Enable(0), 0);
    EXPECT_EQ(HI_MPI_AO_EnableReSmp(0, 0, AUDIO_SAMPLE_RATE_16000), AoErr(HI_ERR_REASON_NOT_PERM));
    EXPECT_EQ(HI_MPI_AO_EnableChn(0, AO_MAX_CHN_NUM), AoErr(HI_ERR_REASON_INVALID_ID));

    std::string two(2, '\0');
    EXPECT_EQ(Send(two), AdecErr(HI_ERR_REASON_UNEXIST));
    ADEC_ATTR_LPCM_S lpcm{};
    ADEC_CHN_ATTR_S ad = {PT_AAC, 30, ADEC_MODE_PACK, &lpcm};
    EXPECT_EQ(HI_MPI_ADEC_CreateChn(0, &ad), AdecErr(HI_ERR_REASON_NOT_SUPPORT));
    ad.enType = PT_LPCM;
    ad.pValue = nullptr;
    EXPECT_EQ(HI_MPI_ADEC_CreateChn(0, &ad), AdecErr(HI_ERR_REASON_NULL_PTR));
    ad.pValue = &lpcm;
    ASSERT_EQ(HI_MPI_ADEC_CreateChn(0, &ad), 0);
    EXPECT_EQ(HI_MPI_ADEC_CreateChn(0, &ad), AdecErr(HI_ERR_REASON_EXIST));
    EXPECT_EQ(Send(std::string(3, '\0')), AdecErr(HI_ERR_REASON_ILLEGAL_PARAM)); // half a sample

    // After the system exit every audio object is gone and calls are refused.
    ASSERT_EQ(HI_MPI_SYS_Exit(), 0);
    EXPECT_EQ(HI_MPI_AI_GetFrame(0, 0, &f, nullptr, -1), AiErr(HI_ERR_REASON_SYS_NOTREADY));
    EXPECT_EQ(Send(two), AdecErr(HI_ERR_REASON_SYS_NOTREADY));
    const MpiEmuAudio st = mpi_emu_audio();
    EXPECT_FALSE(st.ai[0].enabled);
    EXPECT_FALSE(st.ao[0].enabled);
    EXPECT_FALSE(st.adec[0].created);
}

// The start sequence of the system's audio: the state records each setting.
TEST_F(MediaAudioEmulator, StartSequenceIsRecorded)
{
    Up();
    StartAi(30);
    AI_TALKVQE_CONFIG_S vqe{};
    vqe.u32OpenMask = 2;
    vqe.s32WorkSampleRate = 8000;
    vqe.s32FrameSample = 160;
    vqe.stHpfCfg.enHpfFreq = AUDIO_HPF_FREQ_150;
    ASSERT_EQ(HI_MPI_AI_SetTalkVqeAttr(0, 0, 0, 0, &vqe), 0);
    ASSERT_EQ(HI_MPI_AI_EnableVqe(0, 0), 0);
    StartTalkback(PT_LPCM);
    ASSERT_EQ(HI_MPI_AO_EnableChn(0, 2), 0);
    ASSERT_EQ(HI_MPI_AO_DisableReSmp(0, 0), 0); // resampling was never on
    ASSERT_EQ(HI_MPI_AO_EnableReSmp(0, 0, AUDIO_SAMPLE_RATE_16000), 0);

    const MpiEmuAudio st = mpi_emu_audio();
    const MpiEmuAiChn& ai = st.ai[0].chn[0];
    EXPECT_TRUE(st.ai[0].enabled);
    EXPECT_EQ(st.ai[0].attr.u32PtNumPerFrm, 320u);
    EXPECT_EQ(ai.param.u32UsrFrmDepth, 30u);
    EXPECT_EQ(ai.vqe_type, 2);
    EXPECT_TRUE(ai.vqe_enabled);
    EXPECT_EQ(ai.talk_vqe.u32OpenMask, 2u);
    EXPECT_EQ(ai.talk_vqe.s32FrameSample, 160);
    EXPECT_EQ(ai.talk_vqe.stHpfCfg.enHpfFreq, AUDIO_HPF_FREQ_150);
    EXPECT_EQ(ai.vqe_ao_dev, 0);
    EXPECT_EQ(ai.vqe_ao_chn, 0);
    EXPECT_TRUE(st.ao[0].chn[0].enabled);
    EXPECT_FALSE(st.ao[0].chn[1].enabled);
    EXPECT_TRUE(st.ao[0].chn[2].enabled);
    EXPECT_TRUE(st.ao[0].chn[0].resample);
    EXPECT_EQ(st.ao[0].chn[0].resample_rate, AUDIO_SAMPLE_RATE_16000);
    EXPECT_TRUE(st.adec[0].created);
    EXPECT_EQ(st.adec[0].attr.enType, PT_LPCM);
    MPP_CHN_S src{};
    const MPP_CHN_S ao = {HI_ID_AO, 0, 0};
    ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&ao, &src), 0);
    EXPECT_EQ(src.enModId, HI_ID_ADEC);

    // Disabling the device disables every channel, channel 2 included.
    ASSERT_EQ(HI_MPI_AO_DisableChn(0, 0), 0);
    ASSERT_EQ(HI_MPI_AO_Disable(0), 0);
    EXPECT_FALSE(mpi_emu_audio().ao[0].chn[2].enabled);
    ASSERT_EQ(HI_MPI_ADEC_DestroyChn(0), 0);
    EXPECT_EQ(HI_MPI_ADEC_DestroyChn(0), AdecErr(HI_ERR_REASON_UNEXIST));
}

// Paced frames come one every 40 ms, each 640 bytes, carrying the file in order.
TEST_F(MediaAudioEmulator, PacedFramesCarryTheFileInOrder)
{
    Up();
    const auto start = std::chrono::steady_clock::now();
    StartAi(30);
    std::string got;
    for (HI_U32 i = 0; i < 10; ++i) {
        std::string frame;
        HI_U32 seq = 0;
        ASSERT_TRUE(TakeFrame(&frame, &seq)) << "frame " << i;
        EXPECT_EQ(seq, i);
        ASSERT_EQ(frame.size(), kFrameBytes);
        got += frame;
    }
    // Ten frames are 400 ms of sound: they cannot all have come sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(390));
    EXPECT_TRUE(got == Expected(0, 10));
    EXPECT_EQ(mpi_emu_audio().ai[0].chn[0].dropped, 0u);
}

// A frame taken just before the system goes down (a firmware upgrade tears
// it down while the capture thread still copies its last frame) stays
// readable by its taker: the teardown frees none of its bytes.
TEST_F(MediaAudioEmulator, AFrameTakenBeforeTheSystemExitsStaysReadable)
{
    Up();
    StartAi(30);
    AUDIO_FRAME_S f;
    ASSERT_EQ(HI_MPI_AI_GetFrame(0, 0, &f, nullptr, -1), 0);
    ASSERT_EQ(f.u32Len, kFrameBytes);
    const auto* bytes = reinterpret_cast<const char*>(f.u64VirAddr[0]);
    const std::string expected = Expected(0, 1);
    ASSERT_EQ(HI_MPI_SYS_Exit(), 0);
    // Under AddressSanitizer a freed frame fails here as a use after free.
    EXPECT_TRUE(std::string(bytes, f.u32Len) == expected);
}

// Frames taken late carry the time each was recorded, one frame time
// (320 samples at 8 kHz) apart, none later than its taking.
TEST_F(MediaAudioEmulator, FramesTakenLateKeepTheirRecordingTimes)
{
    Up();
    StartAi(30);
    ravu_test::wait_until([] { return mpi_emu_audio().ai[0].chn[0].delivered >= 5; });
    std::vector<HI_U64> stamps;
    for (int i = 0; i < 5; ++i) {
        AUDIO_FRAME_S f;
        ASSERT_EQ(HI_MPI_AI_GetFrame(0, 0, &f, nullptr, 0), 0) << "frame " << i;
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
        EXPECT_LE(f.u64TimeStamp, static_cast<HI_U64>(now));
        stamps.push_back(f.u64TimeStamp);
        ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, 0, &f, nullptr), 0);
    }
    for (size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i] - stamps[i - 1], 40000u) << "frame " << i;
    }
}

// Unpaced, the file loops: frame 100 starts again at the file's first byte.
TEST_F(MediaAudioEmulator, UnpacedFramesLoopTheFile)
{
    Up();
    mpi_emu_set_audio_paced(false);
    StartAi(30);
    std::string got;
    for (int i = 0; i < 130; ++i) {
        std::string frame;
        ASSERT_TRUE(TakeFrame(&frame)) << "frame " << i;
        got += frame;
    }
    EXPECT_TRUE(got == Expected(0, 130));
    EXPECT_TRUE(got.substr(100 * kFrameBytes, kFrameBytes) == pcm_.substr(0, kFrameBytes));
}

// A full user depth loses the oldest frames; the channel keeps the newest.
TEST_F(MediaAudioEmulator, OverrunKeepsTheNewestFrames)
{
    Up();
    StartAi(2);
    AUDIO_FRAME_S f;
    // Waiting for the capture timer: a GetFrame with time-out would take frames.
    ravu_test::wait_until([] { return mpi_emu_audio().ai[0].chn[0].delivered >= 6; });
    mpi_emu_set_ai_stall(true);
    const MpiEmuAiChn st = mpi_emu_audio().ai[0].chn[0];
    ASSERT_GE(st.delivered, 6u);
    EXPECT_EQ(st.dropped, st.delivered - 2);
    ASSERT_EQ(HI_MPI_AI_GetFrame(0, 0, &f, nullptr, 0), 0);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(f.u64VirAddr[0]), f.u32Len) ==
                Expected(st.delivered - 2, 1));
    EXPECT_EQ(HI_MPI_AI_GetFrame(0, 0, &f, nullptr, 0), AiErr(HI_ERR_REASON_NOT_PERM)); // not released
    AUDIO_FRAME_S other = f;
    ++other.u32Seq;
    EXPECT_EQ(HI_MPI_AI_ReleaseFrame(0, 0, &other, nullptr), AiErr(HI_ERR_REASON_ILLEGAL_PARAM));
    ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, 0, &f, nullptr), 0);
    ASSERT_EQ(HI_MPI_AI_GetFrame(0, 0, &f, nullptr, 0), 0);
    ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, 0, &f, nullptr), 0);
    // Stalled: nothing more within the wait.
    EXPECT_EQ(HI_MPI_AI_GetFrame(0, 0, &f, nullptr, 100), AiErr(HI_ERR_REASON_BUF_EMPTY));
}

TEST_F(MediaAudioEmulator, InjectedFailuresHaveNoEffect)
{
    Up();
    mpi_emu_set_audio_paced(false);
    StartAi(30);
    mpi_emu_fail_call("HI_MPI_AI_GetFrame", 2, 0x5A5A);
    mpi_emu_fail_call("HI_MPI_ADEC_SendStream", 1, 0x6B6B);
    std::string first, second;
    ASSERT_TRUE(TakeFrame(&first));
    AUDIO_FRAME_S f;
    EXPECT_EQ(HI_MPI_AI_GetFrame(0, 0, &f, nullptr, 0), 0x5A5A);
    ASSERT_TRUE(TakeFrame(&second)); // the failed call took nothing
    EXPECT_TRUE(first + second == Expected(0, 2));

    StartTalkback(PT_LPCM);
    EXPECT_EQ(Send("abcd"), 0x6B6B);
    ASSERT_EQ(Send("efgh"), 0);
    EXPECT_EQ(Played(), "efgh");
    EXPECT_EQ(mpi_emu_audio().adec[0].frames_sent, 1u);
}

// What is sent to the decoder is played by the bound output, in order; frames sent
// before the output plays wait in the decoder's buffer until the bind.
TEST_F(MediaAudioEmulator, OutputRecordsWhatWasSent)
{
    Up();
    StartTalkback(PT_LPCM, 3, false);
    std::string sent;
    for (int i = 0; i < 3; ++i) {
        std::string frame(kFrameBytes, '\0');
        for (size_t k = 0; k < frame.size(); ++k) {
            frame[k] = static_cast<char>(k * 7 + static_cast<size_t>(i));
        }
        ASSERT_EQ(Send(frame), 0);
        sent += frame;
    }
    EXPECT_EQ(mpi_emu_audio().adec[0].frames_waiting, 3u);
    EXPECT_EQ(Send("xy"), AdecErr(HI_ERR_REASON_BUF_FULL)); // not blocking, buffer full
    EXPECT_EQ(Played(), "");
    Bind();
    ASSERT_EQ(Send("zz"), 0);
    sent += "zz";
    EXPECT_TRUE(Played() == sent);
    const MpiEmuAudio st = mpi_emu_audio();
    EXPECT_EQ(st.ao[0].chn[0].frames_played, 4u);
    EXPECT_EQ(st.ao[0].chn[0].bytes_played, sent.size());
    EXPECT_EQ(st.adec[0].frames_waiting, 0u);
}

TEST_F(MediaAudioEmulator, CodecDriverKeepsItsSettings)
{
    const int fd = DeviceIo_Open("/dev/acodec", O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned fs = ACODEC_FS_8000, mic = ACODEC_MIXER_IN1, pd = 1;
    ACODEC_VOL_CTRL adc = {4, 0}, dac = {48, 0};
    ASSERT_EQ(DeviceIo_Ioctl(fd, ACODEC_SOFT_RESET_CTRL, nullptr), 0);
    ASSERT_EQ(DeviceIo_Ioctl(fd, ACODEC_SET_I2S1_FS, &fs), 0);
    ASSERT_EQ(DeviceIo_Ioctl(fd, ACODEC_SET_MIXER_MIC, &mic), 0);
    ASSERT_EQ(DeviceIo_Ioctl(fd, ACODEC_SET_ADCL_VOL, &adc), 0);
    ASSERT_EQ(DeviceIo_Ioctl(fd, ACODEC_SET_DACL_VOL, &dac), 0);
    ASSERT_EQ(DeviceIo_Ioctl(fd, ACODEC_SET_PD_DACR, &pd), 0);
    ASSERT_EQ(DeviceIo_Ioctl(fd, ACODEC_SET_PD_ADCR, &pd), 0);
    ASSERT_EQ(DeviceIo_Ioctl(fd, ACODEC_SET_PD_LINEINR, &pd), 0);

    // Refusals leave the settings as they were.
    unsigned bad_fs = 12;
    EXPECT_EQ(DeviceIo_Ioctl(fd, ACODEC_SET_I2S1_FS, &bad_fs), -1);
    EXPECT_EQ(errno, EINVAL);
    ACODEC_VOL_CTRL loud = {0x80, 0};
    EXPECT_EQ(DeviceIo_Ioctl(fd, ACODEC_SET_ADCL_VOL, &loud), -1);
    EXPECT_EQ(DeviceIo_Ioctl(fd, _IOWR('A', 99, unsigned), &pd), -1);
    EXPECT_EQ(errno, ENOTTY);
    mpi_emu_fail_call("ioctl:ACODEC_SET_DACL_VOL", 1, -1);
    ACODEC_VOL_CTRL quiet = {100, 1};
    EXPECT_EQ(DeviceIo_Ioctl(fd, ACODEC_SET_DACL_VOL, &quiet), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(DeviceIo_Close(fd), 0);

    const MpiEmuAcodec c = mpi_emu_audio().acodec;
    EXPECT_EQ(c.resets, 1u);
    EXPECT_EQ(c.i2s1_fs, 1u);
    EXPECT_EQ(c.mixer_mic, 1u);
    EXPECT_EQ(c.adcl_vol.vol_ctrl, 4u);
    EXPECT_EQ(c.adcl_vol.vol_ctrl_mute, 0u);
    EXPECT_EQ(c.dacl_vol.vol_ctrl, 48u);
    EXPECT_EQ(c.pd_dacr + c.pd_adcr + c.pd_lineinr, 3u);
    const std::vector<std::string> expected = {"ioctl:ACODEC_SOFT_RESET_CTRL", "ioctl:ACODEC_SET_I2S1_FS",
                                               "ioctl:ACODEC_SET_MIXER_MIC",   "ioctl:ACODEC_SET_ADCL_VOL",
                                               "ioctl:ACODEC_SET_DACL_VOL",    "ioctl:ACODEC_SET_PD_DACR",
                                               "ioctl:ACODEC_SET_PD_ADCR",     "ioctl:ACODEC_SET_PD_LINEINR"};
    std::vector<std::string> calls = media_emu_test::LoggedCalls("ioctl:");
    calls.resize(expected.size());
    EXPECT_EQ(calls, expected);
}

// Every G.711 code decodes as Python's audioop decodes it.
TEST_F(MediaAudioPeer, G711DecodesAsAnIndependentDecoder)
{
    std::string codes;
    for (int i = 0; i < 256; ++i) {
        codes += static_cast<char>(i);
    }
    const struct {
        PAYLOAD_TYPE_E type;
        const char* fn;
    } cases[] = {{PT_G711U, "ulaw2lin"}, {PT_G711A, "alaw2lin"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fn);
        mpi_emu_reset();
        Up();
        StartTalkback(c.type);
        ASSERT_EQ(Send(codes), 0);
        int st = 0;
        const std::string ref = ravu_test::run_command(
            std::string(RAVU_PYTHON) + " -W ignore -c 'import audioop,sys; sys.stdout.buffer.write(audioop." +
                c.fn + "(bytes(range(256)), 2))'",
            &st);
        ASSERT_EQ(st, 0);
        ASSERT_EQ(ref.size(), 512u);
        EXPECT_TRUE(Played() == ref);
    }
}

// A sender blocked on a full decoder goes on once the bind lets the buffer play;
// a reader blocked on audio input returns when the system exits.
TEST_F(MediaAudioConcurrency, BlockedCallsReturn)
{
    Up();
    StartTalkback(PT_LPCM, 2, false);
    ASSERT_EQ(Send("aa"), 0);
    ASSERT_EQ(Send("bb"), 0);
    auto sender = std::async(std::launch::async, [] { return Send("cc", HI_TRUE); });
    EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    Bind();
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(sender.get(), 0);
    EXPECT_EQ(Played(), "aabbcc");

    mpi_emu_set_ai_stall(true);
    StartAi(30);
    auto reader = std::async(std::launch::async, [] {
        AUDIO_FRAME_S f;
        return HI_MPI_AI_GetFrame(0, 0, &f, nullptr, -1);
    });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_EQ(HI_MPI_SYS_Exit(), 0);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), AiErr(HI_ERR_REASON_UNEXIST));
}
