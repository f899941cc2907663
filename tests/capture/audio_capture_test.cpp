// Audio capture and talkback output against the emulator: the start sequence and
// its failures in the call log, captured frames against the ffmpeg-made PCM
// file, the ways the capture thread ends, and talkback PCM in the output's
// recording.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "capture/sample_comm.h"
#include "capture/sample_comm_audio.h"
#include "capture_test_support.h"
#include "common/file_util.h"
#include "common/stdout_capture.h"
#include "common/subprocess.h"
#include "common/talk_audio.h"
#include "common/thread_state.h"
#include "common/wait_until.h"
#include "platform/device_path.h"
#include "platform/media/mpi_emu.h"
#include "platform/media/mpi_emu_audio.h"

using namespace capture_test;
using ravu_test::wait_until;

namespace
{

// Every failure injected in this file uses this code, so a step that passes it straight back can
// be told apart from one that returns its own -1.
const HI_S32 kInjected = HI_MPI_ERR(HI_ID_SYS, HI_ERR_REASON_BUSY);
// A 160000-byte fixture divides into exactly 250 such frames, and at 8000 Hz each frame holds 40
// ms, so the 250 frames make up the fixture's 10 s.
const size_t kFrameBytes = 640; // 320 16-bit mono samples

AIO_ATTR_S TalkAttr()
{
    return ravu_test::TalkAioAttr();
}

// These fields reach HI_MPI_AI_SetTalkVqeAttr, and the sequence test checks them as the logged
// arguments 2, 8000, 160 and 150. The test also reads back the open mask and the HPF frequency
// from the emulator's channel state.
AI_TALKVQE_CONFIG_S TalkVqe()
{
    AI_TALKVQE_CONFIG_S v{};
    v.u32OpenMask = 2;
    v.s32WorkSampleRate = 8000;
    v.s32FrameSample = 160;
    v.enWorkstate = VQE_WORKSTATE_COMMON;
    v.stHpfCfg = {HI_FALSE, AUDIO_HPF_FREQ_150};
    return v;
}

// Results of the six start steps, each run whatever the one before gave.
struct StartResults {
    HI_S32 ai, codec, thread, adec, ao, bind;
};

// Each result is stored, and no step is skipped when an earlier one fails. This lets the failure
// test compare all six codes and confirm that the bind request was still made.
StartResults StartAudio()
{
    AIO_ATTR_S attr = TalkAttr();
    AI_TALKVQE_CONFIG_S vqe = TalkVqe();
    StartResults r;
    // The sequence test later finds vqe_type 2, VQE output device and channel 0, and resampling
    // off on input channel 0.
    r.ai = SAMPLE_COMM_AUDIO_StartAi(0, 1, &attr, AUDIO_SAMPLE_RATE_BUTT, HI_FALSE, &vqe, 2, 0);
    r.codec = SAMPLE_COMM_AUDIO_CfgAcodec(&attr);
    r.thread = SAMPLE_COMM_AUDIO_CreatTrdAiAenc(0, 0, 0);
    r.adec = SAMPLE_COMM_AUDIO_StartAdec(0, PT_LPCM);
    r.ao = SAMPLE_COMM_AUDIO_StartAo(0, 1, &attr, AUDIO_SAMPLE_RATE_BUTT, HI_FALSE);
    r.bind = SAMPLE_COMM_AUDIO_AoBindAdec(0, 0, 0);
    return r;
}

// Only the input side: device, channel and capture thread.
void StartCapture()
{
    AIO_ATTR_S attr = TalkAttr();
    AI_TALKVQE_CONFIG_S vqe = TalkVqe();
    // ASSERT_EQ inside a void helper returns only from the helper. The calling test keeps running
    // after a failed start, and its own waits are what then fail.
    ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAi(0, 1, &attr, AUDIO_SAMPLE_RATE_BUTT, HI_FALSE, &vqe, 2, 0), 0);
    ASSERT_EQ(SAMPLE_COMM_AUDIO_CreatTrdAiAenc(0, 0, 0), 0);
}

// The calls of the start steps, in order: the capture thread's own calls left out.
std::vector<LoggedCall> StartCalls()
{
    // Keeps the call log in order, but only the calls made by the start steps.
    std::vector<LoggedCall> out;
    for (const LoggedCall& c : ReadCallLog()) {
        // The capture thread runs alongside the start steps, so its calls can land anywhere in the
        // log. They are removed to make the order reproducible.
        const bool thread = c.call == "HI_MPI_AI_GetChnParam" || c.call == "HI_MPI_AI_SetChnParam" ||
                            c.call == "HI_MPI_AI_GetFd" || c.call == "HI_MPI_AI_GetFrame" ||
                            c.call == "HI_MPI_AI_ReleaseFrame";
        // rfind(prefix, 0) == 0 is a prefix test. It drops the SYS_Init and VB calls made by
        // SetUp's system init, and the matching SYS_Exit.
        if (!thread && c.call.rfind("HI_MPI_SYS_Init", 0) != 0 && c.call.rfind("HI_MPI_VB", 0) != 0 &&
            c.call != "HI_MPI_SYS_Exit") {
            out.push_back(c);
        }
    }
    return out;
}

// Reduces calls to their names, for printing on a size mismatch and for counting how often a call
// was made.
std::vector<std::string> Names(const std::vector<LoggedCall>& calls)
{
    std::vector<std::string> n;
    for (const LoggedCall& c : calls) {
        n.push_back(c.call);
    }
    return n;
}

// Each test starts with the fixture PCM loaded into the emulator's input and the media system
// initialised.
class AudioTest : public CaptureTest
{
protected:
    void SetUp() override
    {
        CaptureTest::SetUp();
        // The test keeps this copy of the PCM file to compare against captured frames and against
        // the talkback recording.
        pcm_ = ravu_test::read_file(FixtureDir() + "/noise_8000_mono.pcm");
        // 8000 samples/s × 2 bytes × 10 s gives 160000 bytes.
        ASSERT_EQ(pcm_.size(), 160000u); // 10 s, 250 frames
        mpi_emu_set_pcm_file(FixtureDir() + "/noise_8000_mono.pcm");
        VB_CONFIG_S cfg{};
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&cfg), 0);
    }
    void TearDown() override
    {
        // All audio threads are stopped before the base fixture's teardown runs, including threads
        // left behind by a test that stopped early.
        SAMPLE_COMM_AUDIO_DestoryAllTrd();
        CaptureTest::TearDown();
    }
    // Takes the hooks' mutex, the same one the WaitFor predicates and the concurrency test lock
    // around audio_count.
    size_t AudioCount()
    {
        std::lock_guard<std::mutex> lk(Hooks().mu);
        return Hooks().audio_count;
    }
    std::string pcm_;
};

using AudioStart = AudioTest;
using AudioCapture = AudioTest;
using AudioTalkback = AudioTest;

} // namespace

TEST_F(AudioStart, SequenceSetsInputCodecDecoderOutputAndBind)
{
    // A successful start must print nothing, so stdout is captured around it.
    testing::internal::CaptureStdout();
    const StartResults r = StartAudio();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.ai, 0);
    EXPECT_EQ(r.codec, 0);
    EXPECT_EQ(r.thread, 0);
    EXPECT_EQ(r.adec, 0);
    EXPECT_EQ(r.ao, 0);
    EXPECT_EQ(r.bind, 0);
    EXPECT_EQ(out, "");

    // An empty argument list in the table below means that call's arguments are not checked, only
    // its name, position and return code.
    const std::vector<LoggedCall> calls = StartCalls();
    const std::vector<std::pair<std::string, std::vector<long long>>> expected = {
        {"HI_MPI_AI_SetPubAttr", {}},
        {"HI_MPI_AI_Enable", {0}},
        {"HI_MPI_AI_EnableChn", {0, 0}},
        {"HI_MPI_AI_SetTalkVqeAttr", {0, 0, 0, 0, 2, 8000, 160, 0, 150}},
        {"HI_MPI_AI_EnableVqe", {0, 0}},
        {"open:/dev/acodec", {}},
        {"ioctl:ACODEC_SOFT_RESET_CTRL", {-1, -1}},
        {"ioctl:ACODEC_SET_I2S1_FS", {1, -1}},
        {"ioctl:ACODEC_SET_MIXER_MIC", {1, -1}},
        {"ioctl:ACODEC_SET_ADCL_VOL", {4, 0}},
        {"ioctl:ACODEC_SET_DACL_VOL", {48, 0}},
        {"ioctl:ACODEC_SET_PD_ADCR", {1, -1}},
        {"ioctl:ACODEC_SET_PD_LINEINR", {1, -1}},
        {"ioctl:ACODEC_SET_PD_DACR", {1, -1}},
        {"HI_MPI_ADEC_CreateChn", {0, PT_LPCM, 30, ADEC_MODE_PACK}},
        {"HI_MPI_AO_SetPubAttr", {}},
        {"HI_MPI_AO_Enable", {0}},
        {"HI_MPI_AO_EnableChn", {0, 0}},
        {"HI_MPI_AO_EnableChn", {0, 2}},
        {"HI_MPI_SYS_Bind", {HI_ID_ADEC, 0, 0, HI_ID_AO, 0, 0}},
    };
    // Checking the size first keeps the indexing below in range. On a mismatch, the actual names
    // are printed.
    ASSERT_EQ(calls.size(), expected.size()) << ::testing::PrintToString(Names(calls));
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].call, expected[i].first) << i;
        if (!expected[i].second.empty()) {
            EXPECT_EQ(calls[i].args, expected[i].second) << calls[i].call;
        }
        EXPECT_EQ(calls[i].ret, 0) << calls[i].call;
    }

    // Takes one snapshot of the emulator, so all the checks below read the same state.
    const MpiEmuAudio a = mpi_emu_audio();
    const AIO_ATTR_S want = TalkAttr();
    // Input and output must both have received the talk attributes byte for byte.
    for (const AIO_ATTR_S& got : {a.ai[0].attr, a.ao[0].attr}) {
        EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0);
    }
    const MpiEmuAiChn& ai = a.ai[0].chn[0];
    // Only channel 0 of the input is enabled. Channel 1 must stay off.
    EXPECT_TRUE(a.ai[0].enabled && ai.enabled && !a.ai[0].chn[1].enabled);
    EXPECT_EQ(ai.vqe_type, 2);
    EXPECT_TRUE(ai.vqe_enabled);
    EXPECT_EQ(ai.vqe_ao_dev, 0);
    EXPECT_EQ(ai.vqe_ao_chn, 0);
    EXPECT_EQ(ai.talk_vqe.u32OpenMask, 2u);
    EXPECT_EQ(ai.talk_vqe.stHpfCfg.enHpfFreq, AUDIO_HPF_FREQ_150);
    EXPECT_FALSE(ai.resample);
    EXPECT_EQ(a.acodec.resets, 1u);
    EXPECT_EQ(a.acodec.i2s1_fs, static_cast<unsigned>(ACODEC_FS_8000));
    EXPECT_EQ(a.acodec.mixer_mic, static_cast<unsigned>(ACODEC_MIXER_IN1));
    EXPECT_EQ(a.acodec.adcl_vol.vol_ctrl, 4u);
    EXPECT_EQ(a.acodec.dacl_vol.vol_ctrl, 48u);
    // The three power-down fields are checked only as a sum, so this does not pin down which field
    // holds which count.
    EXPECT_EQ(a.acodec.pd_adcr + a.acodec.pd_lineinr + a.acodec.pd_dacr, 3u);
    // Output channels 0 and 2 are on and 1 is off, matching the two HI_MPI_AO_EnableChn calls
    // logged with channels 0 and 2.
    EXPECT_TRUE(a.ao[0].enabled && a.ao[0].chn[0].enabled && !a.ao[0].chn[1].enabled &&
                a.ao[0].chn[2].enabled);
    EXPECT_TRUE(a.adec[0].created);
    EXPECT_EQ(a.adec[0].attr.enType, PT_LPCM);
    // The codec device opened during configuration has been closed again.
    EXPECT_EQ(mpi_emu_open_driver_handles("/dev/acodec"), 0u);
    // The capture thread keeps 30 frames for itself.
    EXPECT_TRUE(wait_until([] { return mpi_emu_audio().ai[0].chn[0].param.u32UsrFrmDepth == 30; }));
}

TEST_F(AudioStart, FailuresReturnTheirCodeAndLaterStepsStillRun)
{
    const HI_S32 C = kInjected; // the injected code itself comes back
    // Each case fails the nth call of that name. For example, the second HI_MPI_AO_EnableChn is
    // the channel-2 one, hence the line "HI_MPI_AO_EnableChn(2) failed". Input and decoder steps
    // hand back the injected code, while the codec and output steps return -1.
    const struct {
        const char* call;
        unsigned nth;
        StartResults want;
        const char* line;   // printed by the failing step
        // When set, this names a call that must not appear in the log after the failure.
        const char* absent; // a call the failure skips (nullptr: none)
    } cases[] = {
        {"HI_MPI_AI_SetPubAttr", 1, {C, 0, 0, 0, 0, 0}, "HI_MPI_AI_SetPubAttr(0) failed", "HI_MPI_AI_Enable"},
        {"HI_MPI_AI_Enable", 1, {C, 0, 0, 0, 0, 0}, "HI_MPI_AI_Enable(0) failed", "HI_MPI_AI_EnableChn"},
        {"HI_MPI_AI_EnableChn",
         1,
         {C, 0, 0, 0, 0, 0},
         "HI_MPI_AI_EnableChn(0,0) failed",
         "HI_MPI_AI_EnableVqe"},
        {"HI_MPI_AI_SetTalkVqeAttr", 1, {C, 0, 0, 0, 0, 0}, "SetAiVqe2(0,0) failed", "HI_MPI_AI_EnableVqe"},
        {"HI_MPI_AI_EnableVqe", 1, {C, 0, 0, 0, 0, 0}, "HI_MPI_AI_EnableVqe(0,0) failed", nullptr},
        {"open:/dev/acodec", 1, {0, -1, 0, 0, 0, 0}, "can't open Acodec", "ioctl:ACODEC_SOFT_RESET_CTRL"},
        // A failed reset is printed only; the configuration goes on to its end.
        {"ioctl:ACODEC_SOFT_RESET_CTRL", 1, {0, 0, 0, 0, 0, 0}, "Reset audio codec error", nullptr},
        {"ioctl:ACODEC_SET_I2S1_FS", 1, {0, -1, 0, 0, 0, 0}, "set acodec sample rate failed", nullptr},
        {"ioctl:ACODEC_SET_MIXER_MIC", 1, {0, -1, 0, 0, 0, 0}, "select acodec input_mode failed", nullptr},
        {"ioctl:ACODEC_SET_ADCL_VOL",
         1,
         {0, -1, 0, 0, 0, 0},
         "set acodec micin volume failed",
         "ioctl:ACODEC_SET_DACL_VOL"},
        {"ioctl:ACODEC_SET_PD_LINEINR",
         1,
         {0, -1, 0, 0, 0, 0},
         "set acodec micin volume failed",
         "ioctl:ACODEC_SET_PD_DACR"},
        {"HI_MPI_ADEC_CreateChn", 1, {0, 0, 0, C, 0, 0}, "HI_MPI_ADEC_CreateChn(0) failed", nullptr},
        {"HI_MPI_AO_SetPubAttr",
         1,
         {0, 0, 0, 0, -1, 0},
         "HI_MPI_AO_SetPubAttr(0) failed",
         "HI_MPI_AO_Enable"},
        {"HI_MPI_AO_Enable", 1, {0, 0, 0, 0, -1, 0}, "HI_MPI_AO_Enable(0) failed", "HI_MPI_AO_EnableChn"},
        {"HI_MPI_AO_EnableChn", 2, {0, 0, 0, 0, -1, 0}, "HI_MPI_AO_EnableChn(2) failed", nullptr},
        {"HI_MPI_SYS_Bind", 1, {0, 0, 0, 0, 0, C}, nullptr, nullptr},
    };
    // Each case rebuilds the emulator from scratch, so state, injections and threads from the
    // previous case cannot leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
        // Stops the previous case's capture thread before the reset, so no thread is running while
        // emulator state is wiped.
        SAMPLE_COMM_AUDIO_DestoryAllTrd();
        mpi_emu_reset();
        mpi_emu_set_pcm_file(FixtureDir() + "/noise_8000_mono.pcm");
        VB_CONFIG_S cfg{};
        // A failed re-init aborts the whole test, not just this case.
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&cfg), 0);
        // The injection is armed after the system init, so SetUp-style calls made during init do
        // not use it up.
        mpi_emu_fail_call(c.call, c.nth, kInjected);
        testing::internal::CaptureStdout();
        const StartResults r = StartAudio();
        SAMPLE_COMM_AUDIO_DestoryAllTrd(); // the thread's own lines come before the output is read
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.ai, c.want.ai);
        EXPECT_EQ(r.codec, c.want.codec);
        // The capture thread starts in every case, even when the input failed to start.
        EXPECT_EQ(r.thread, 0);
        EXPECT_EQ(r.adec, c.want.adec);
        EXPECT_EQ(r.ao, c.want.ao);
        EXPECT_EQ(r.bind, c.want.bind);
        // The bind case sets no line, so no printed text is checked for it.
        if (c.line != nullptr) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        const std::vector<std::string> names = Names(StartCalls());
        if (c.absent != nullptr) {
            EXPECT_EQ(std::count(names.begin(), names.end(), c.absent), 0) << c.absent;
        }
        // Every later step was still asked for.
        EXPECT_EQ(std::count(names.begin(), names.end(), "HI_MPI_SYS_Bind"), 1);
        // Every failure path, including failed ioctls, closes the codec device.
        EXPECT_EQ(mpi_emu_open_driver_handles("/dev/acodec"), 0u);
    }
}

// 7350 is not one of the rates the codec configuration accepts. It returns -1 but still sends
// every other request.
TEST_F(AudioStart, CodecRateOutsideTheTableRunsTheOtherStepsAndFails)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(SAMPLE_INNER_CODEC_CfgAudio(static_cast<AUDIO_SAMPLE_RATE_E>(7350)), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not support enSample:7350"), std::string::npos);
    // Every other request reached the driver; the rate alone was not sent.
    EXPECT_EQ(CallNames({"ioctl:"}),
              (std::vector<std::string>{"ioctl:ACODEC_SOFT_RESET_CTRL", "ioctl:ACODEC_SET_MIXER_MIC",
                                        "ioctl:ACODEC_SET_ADCL_VOL", "ioctl:ACODEC_SET_DACL_VOL",
                                        "ioctl:ACODEC_SET_PD_ADCR", "ioctl:ACODEC_SET_PD_LINEINR",
                                        "ioctl:ACODEC_SET_PD_DACR"}));
    // No rate reached the codec, so the emulator's rate field keeps its zero start value.
    EXPECT_EQ(mpi_emu_audio().acodec.i2s1_fs, 0u);
    EXPECT_EQ(mpi_emu_open_driver_handles("/dev/acodec"), 0u);

    testing::internal::CaptureStdout();
    // A video payload type is refused by the decoder start, and decoder channel 1 is never
    // created.
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAdec(1, PT_H264), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("invalid aenc payload type:96"), std::string::npos);
    EXPECT_FALSE(mpi_emu_audio().adec[1].created);
}

TEST_F(AudioCapture, FramesReachTheApplicationInOrderAndUnchanged)
{
    // Without pacing, the emulator hands out frames as fast as they are taken, so all 250 frames
    // arrive quickly.
    mpi_emu_set_audio_paced(false);
    // The third take fails once with its descriptor ready: retried on the next wait, silently.
    mpi_emu_fail_call("HI_MPI_AI_GetFrame", 3, kInjected);
    // Any output the thread prints while running is collected and must come back empty.
    ravu_test::StdoutCapture capture;
    StartCapture();
    // Waits for 250 frames, the whole file.
    ASSERT_TRUE(Hooks().WaitFor([] { return Hooks().audio_count >= 250; }, std::chrono::seconds(20)));
    // Stops the thread so the frame list no longer grows while it is read.
    SAMPLE_COMM_AUDIO_DestoryTrdAi(0, 0);
    EXPECT_EQ(capture.Take(), "");

    // Appending the frames in the order received and comparing them with the file shows that no
    // frame was lost, reordered, duplicated or altered.
    std::string got;
    for (size_t i = 0; i < 250; ++i) {
        const RecordedFrame& f = Hooks().audio[i];
        EXPECT_EQ(f.type, E_AUDIO_FRAME) << i;
        EXPECT_EQ(f.data.size(), kFrameBytes) << i;
        EXPECT_EQ(f.pts, f.timestamp) << i;
        EXPECT_GT(f.pts, 1500000000ull * 1000000ull); // wall clock, microseconds
        got.append(f.data.begin(), f.data.end());
    }
    EXPECT_TRUE(got == pcm_) << "captured PCM differs from the file";
    const auto takes = CallsNamed("HI_MPI_AI_GetFrame");
    // Only the first three takes are asserted. The log may hold more, since takes continue until
    // the thread is stopped.
    ASSERT_GE(takes.size(), 3u);
    EXPECT_EQ(takes[2].ret, kInjected);
    EXPECT_EQ(takes[2].args, (std::vector<long long>{0, 0, 0})); // without waiting
}

// An input that stalls past the one-second wait is logged once and waited
// out: capture goes on when frames come again.
TEST_F(AudioCapture, AStallIsLoggedOnceAndCaptureGoesOn)
{
    mpi_emu_set_audio_paced(false);
    ravu_test::StdoutCapture capture;
    StartCapture();
    ASSERT_TRUE(Hooks().WaitFor([] { return Hooks().audio_count >= 10; }, std::chrono::seconds(10)));
    mpi_emu_set_ai_stall(true);
    // 0 means no thread with that name was found.
    const pid_t ai = ravu_test::thread_named("audio_ai");
    ASSERT_NE(ai, 0);
    // The thread asleep again with no frame handed since it was last seen
    // asleep: a 1 s wait for the input ran out in between. Twice, since the
    // frame left over when the stall began may count once.
    int timeouts = 0;
    long slept = -1;
    size_t frames = 0;
    // A timeout is counted when, while the thread sleeps, its sleep count has risen since the last
    // sample and the frame count has not. For example, sleeps going from 5 to 6 with frames steady
    // at 12 adds one. The first sample only sets the baseline, because slept starts at -1.
    ASSERT_TRUE(wait_until([&] {
        if (!ravu_test::thread_sleeping(ai)) {
            return false;
        }
        const long n = ravu_test::thread_sleeps(ai);
        const size_t f = AudioCount();
        if (slept >= 0 && n > slept && f == frames) {
            ++timeouts;
        }
        slept = n;
        frames = f;
        return timeouts >= 2;
    })) << "the capture thread did not wait out the stall";
    // After the stall is lifted, at least ten new frames must arrive, and the thread must still be
    // running.
    const size_t before = AudioCount();
    mpi_emu_set_ai_stall(false);
    EXPECT_TRUE(wait_until([&] { return AudioCount() >= before + 10; }));
    EXPECT_EQ(SAMPLE_COMM_AUDIO_TrdAiRunning(0, 0), HI_TRUE);
    EXPECT_EQ(SAMPLE_COMM_AUDIO_DestoryTrdAi(0, 0), 0);
    const std::string out = capture.Take();
    // The timeout line must appear exactly once for the whole stall, and the recovery line must
    // follow it.
    const std::string line = "SAMPLE_COMM_AUDIO_AiProc: get ai frame select time out";
    const size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "logged more than once a stall\n" << out;
    EXPECT_NE(out.find("SAMPLE_COMM_AUDIO_AiProc: ai frames again"), std::string::npos) << out;
}

// A release that fails ends the thread by itself; a later stop does not wait
// and nothing restarts capture.
// With nobody taking frames the capture thread sleeps with no deadline until
// a viewer's start kicks it (the input's timer is its descriptor's, with no
// thread of its own); the sound the
// input kept meanwhile and the frames after it reach the application then.
TEST_F(AudioCapture, NobodyTakingFramesLeavesCaptureThreadAndInputTimerAsleepUntilAKick)
{
    // Cleared before the start, so the capture thread comes up with nobody taking frames.
    Hooks().video_enable = 0;
    StartCapture();
    EXPECT_TRUE(ravu_test::wait_thread_resting("audio_ai")) << "it wakes with nobody taking frames";
    // 0 here means no thread named emu_audio exists.
    EXPECT_EQ(ravu_test::thread_named("emu_audio"), 0) << "the input runs a timer thread";
    size_t before = 0;
    {
        std::lock_guard<std::mutex> lk(Hooks().mu);
        before = Hooks().audio_count;
    }
    // The flag is restored before the kick, so that when the thread wakes it finds frames wanted.
    // At least ten new frames must then reach the application.
    Hooks().video_enable = 1;
    SAMPLE_COMM_WakeCapture();
    ASSERT_TRUE(
        Hooks().WaitFor([before] { return Hooks().audio_count >= before + 10; }, std::chrono::seconds(20)));
}

TEST_F(AudioCapture, FailedReleaseEndsTheThreadAndALaterStopDoesNotWait)
{
    mpi_emu_set_audio_paced(false);
    // The first release succeeds and the second fails, so exactly two frames are handed over
    // before the thread ends.
    mpi_emu_fail_call("HI_MPI_AI_ReleaseFrame", 2, kInjected);
    ravu_test::StdoutCapture capture;
    StartCapture();
    EXPECT_TRUE(wait_until([] { return SAMPLE_COMM_AUDIO_TrdAiRunning(0, 0) == HI_FALSE; }));
    const size_t handed = AudioCount();
    // The stop returns 0 for a thread that has already ended.
    EXPECT_EQ(SAMPLE_COMM_AUDIO_DestoryTrdAi(0, 0), 0);
    const std::string out = capture.Take();
    EXPECT_NE(out.find("HI_MPI_AI_ReleaseFrame(0, 0), failed with 0xa00d0012!"), std::string::npos) << out;
    EXPECT_EQ(handed, 2u); // the frame whose release failed was handed over first
    // The count is unchanged after the stop, so capture did not restart.
    EXPECT_EQ(AudioCount(), handed);
}

TEST_F(AudioCapture, ThreadOfAChannelStartsOnceAtATime)
{
    StartCapture();
    testing::internal::CaptureStdout();
    // Starting again on a running channel is refused, as is starting on input device 1. Each
    // refusal prints its own line.
    EXPECT_EQ(SAMPLE_COMM_AUDIO_CreatTrdAiAenc(0, 0, 0), -1);
    EXPECT_EQ(SAMPLE_COMM_AUDIO_CreatTrdAiAenc(1, 0, 0), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("capture already running"), std::string::npos) << out;
    EXPECT_NE(out.find("invalid ai (1,0)"), std::string::npos) << out;
    // After all threads are stopped, channel 0 reports not running and accepts a new start.
    EXPECT_EQ(SAMPLE_COMM_AUDIO_DestoryAllTrd(), 0);
    EXPECT_EQ(SAMPLE_COMM_AUDIO_TrdAiRunning(0, 0), HI_FALSE);
    EXPECT_EQ(SAMPLE_COMM_AUDIO_CreatTrdAiAenc(0, 0, 0), 0); // a stopped channel starts again
}

TEST_F(AudioTalkback, PcmSentToTheDecoderPlaysOutByteForByte)
{
    StartCapture();
    AIO_ATTR_S attr = TalkAttr();
    ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAdec(0, PT_LPCM), 0);
    ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAo(0, 1, &attr, AUDIO_SAMPLE_RATE_BUTT, HI_FALSE), 0);
    ASSERT_EQ(SAMPLE_COMM_AUDIO_AoBindAdec(0, 0, 0), 0);

    std::vector<HI_U8> pcm(pcm_.begin(), pcm_.end());
    // 160000 / 640 gives exactly 250 sends, so the last chunk is full.
    for (size_t off = 0; off < pcm.size(); off += kFrameBytes) {
        AUDIO_STREAM_S s{};
        s.pStream = pcm.data() + off;
        s.u32Len = static_cast<HI_U32>(kFrameBytes);
        ASSERT_EQ(HI_MPI_ADEC_SendStream(0, &s, HI_TRUE), 0) << off;
    }
    // The emulator writes what the output played to this file.
    const std::string rec = plat_device_path(mpi_emu_ao_file(0, 0));
    EXPECT_TRUE(ravu_test::read_file(rec) == pcm_) << "output recording differs from the PCM sent";
    int rc = 0;
    // ffprobe reads the recording as raw signed 16-bit little-endian mono at 8000 Hz. 160000 bytes
    // / (8000 × 2) gives a duration of 10.0 s.
    const std::string probe = ravu_test::run_command("ffprobe -v error -f s16le -ar 8000 -ac 1 -show_entries "
                                                     "stream=codec_name,sample_rate,channels:format="
                                                     "duration -of default=nw=1 " +
                                                         rec,
                                                     &rc);
    EXPECT_EQ(rc, 0) << probe;
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("duration=10.0"), std::string::npos) << probe;

    // The upgrade teardown stops talkback only: capture keeps delivering.
    EXPECT_EQ(SAMPLE_COMM_AUDIO_AoUnbindAdec(0, 0, 0), 0);
    // Talkback is torn down in this order: unbind, decoder thread, output, then decoder.
    EXPECT_EQ(SAMPLE_COMM_AUDIO_DestoryTrdAencAdec(0), 0);
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAo(0, 1, HI_FALSE), 0);
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAdec(0), 0);
    const MpiEmuAudio a = mpi_emu_audio();
    EXPECT_FALSE(a.ao[0].enabled || a.ao[0].chn[0].enabled || a.ao[0].chn[2].enabled);
    EXPECT_FALSE(a.adec[0].created);
    // The input stays enabled through the teardown, and the single unbind is the only one logged.
    EXPECT_TRUE(a.ai[0].enabled && a.ai[0].chn[0].enabled);
    EXPECT_EQ(CallsNamed("HI_MPI_SYS_UnBind").size(), 1u);
    const size_t before = AudioCount();
    // Two more frames must arrive after the teardown, showing that capture kept delivering.
    EXPECT_TRUE(Hooks().WaitFor([&] { return Hooks().audio_count >= before + 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(SAMPLE_COMM_AUDIO_TrdAiRunning(0, 0), HI_TRUE);
}

using AudioCaptureConcurrency = AudioTest;

TEST_F(AudioCaptureConcurrency, StopWhileFramesFlowJoinsTheThread)
{
    // Starts and stops once so that each round of the loop begins from a stopped channel.
    StartCapture();
    ASSERT_EQ(SAMPLE_COMM_AUDIO_DestoryTrdAi(0, 0), 0);
    // Alternates between paced and unpaced input, so the stop is tried both while the thread waits
    // on the input and while frames arrive back to back.
    for (bool paced : {true, false, true}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        mpi_emu_set_audio_paced(paced);
        {
            // audio_stopped is cleared before the start and set only after the stop returns. The
            // final check then expects audio_late to be zero across all rounds.
            std::lock_guard<std::mutex> lk(Hooks().mu);
            Hooks().audio_stopped = false;
        }
        const size_t start = AudioCount();
        ASSERT_EQ(SAMPLE_COMM_AUDIO_CreatTrdAiAenc(0, 0, 0), 0);
        ASSERT_TRUE(
            Hooks().WaitFor([&] { return Hooks().audio_count >= start + 5; }, std::chrono::seconds(10)));
        ASSERT_EQ(SAMPLE_COMM_AUDIO_DestoryTrdAi(0, 0), 0);
        {
            std::lock_guard<std::mutex> lk(Hooks().mu);
            Hooks().audio_stopped = true;
        }
        EXPECT_EQ(SAMPLE_COMM_AUDIO_TrdAiRunning(0, 0), HI_FALSE);
        // Joined: every frame handed over was released, and the thread makes no call after it.
        size_t released = 0;
        // Counts the successful releases across all rounds. This matches AudioCount, which also
        // accumulates across rounds.
        for (const LoggedCall& c : CallsNamed("HI_MPI_AI_ReleaseFrame")) {
            released += c.ret == 0 ? 1 : 0;
        }
        EXPECT_EQ(released, AudioCount());
        const std::vector<LoggedCall> calls = ReadCallLog();
        ASSERT_FALSE(calls.empty());
        // The stop has joined the thread, so its last release is also the last call in the log.
        EXPECT_EQ(calls.back().call, "HI_MPI_AI_ReleaseFrame");
    }
    std::lock_guard<std::mutex> lk(Hooks().mu);
    EXPECT_EQ(Hooks().audio_late, 0u);
}
