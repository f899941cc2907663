/*
 * Gives each capture test a private device root under /tmp and a freshly reset emulator fed with
 * the shared fixture streams, and stands in for the application hooks the pipeline calls. Every
 * hook writes into the one HookRecorder under its mutex and then wakes its condition variable, so
 * a test blocks in WaitFor until what it expects has been recorded. Video hand-offs can be parked
 * inside RAVU_APP_Put_Frame while hold_video is set. TearDown lets any parked hand-off go before
 * it calls the restart and stream stops.
 */
#include "capture_test_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capture/capture_hooks.h"
#include "capture/sample_comm.h"
#include "capture/video_path.h"
#include "common/media_fixtures.h"
#include "platform/device_path.h"
#include "platform/media/mpi_emu.h"

namespace capture_test
{

const std::string& FixtureDir()
{
    // A function-local static is built on the first call only, so every test in the process shares
    // the one fixture folder.
    static const std::string dir =
        ravu_test::make_media_fixtures("capture-fixtures", {"1280x720.jpg", "640x360.h264", "1280x720.h264",
                                                            "black_360P.h264", "noise_8000_mono.pcm"});
    return dir;
}

void HookRecorder::Reset()
{
    std::lock_guard<std::mutex> lk(mu);
    for (int i = 0; i < 2; ++i) {
        frames[i].clear();
        black[i] = 0;
    }
    audio.clear();
    audio_count = 0;
    audio_stopped = false;
    audio_late = 0;
    hide_osd = 0;
    // These are the header's initial values, so nothing one test recorded or set is seen by the
    // next.
    door_wait = 0xFFFF;
    video_enable = 1;
    hold_video = false;
    video_held = false;
}

void HookRecorder::ReleaseVideo()
{
    {
        std::lock_guard<std::mutex> lk(mu);
        // The flag is cleared under the lock and the notify comes after it, so a hook waiting in
        // cv.wait sees the new value when it wakes.
        hold_video = false;
    }
    cv.notify_all();
}

bool HookRecorder::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> lk(mu);
    // This returns false only if the deadline passes with pred still false. pred runs with mu
    // held, so it may read the recorder's fields directly.
    return cv.wait_for(lk, deadline, pred);
}

HookRecorder& Hooks()
{
    static HookRecorder r;
    return r;
}

void CaptureTest::SetUp()
{
    char tmpl[] = "/tmp/capture-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl then names the created directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // This is set before any device path is made, so plat_mkdirs and the emulator resolve paths
    // under this test's root.
    setenv("DEVICE_ROOT", root_.c_str(), 1);
    ASSERT_EQ(plat_mkdirs("/dev"), 0); // where the snapshot goes
    mpi_emu_reset();
    Hooks().Reset();
    const std::string& fx = FixtureDir();
    mpi_emu_set_h264_file(1280, 720, fx + "/1280x720.h264");
    mpi_emu_set_h264_file(640, 360, fx + "/640x360.h264");
    mpi_emu_set_jpeg_file(1280, 720, fx + "/1280x720.jpg");
}

void CaptureTest::TearDown()
{
    Hooks().ReleaseVideo(); // a failed test may have left the stream thread held
    SAMPLE_COMM_VIDEO_StopRestarts();
    SAMPLE_COMM_VENC_StopGetStream();
    mpi_emu_reset();
    std::filesystem::remove_all(root_);
    unsetenv("DEVICE_ROOT");
}

} // namespace capture_test

using capture_test::Hooks;

HI_S32 RAVU_APP_Put_Frame(HI_S32 channel, MEDIA_FRAME_S* frame)
{
    // Channel 9 is the audio ring, and video takes only channels 0 and 1 because frames has two
    // slots. A null frame or any other channel returns -1 and records nothing.
    const bool audio = channel == 9;
    if ((!audio && (channel < 0 || channel > 1)) || frame == nullptr) {
        return -1;
    }
    auto& h = Hooks();
    {
        std::unique_lock<std::mutex> lk(h.mu);
        // Setting video_held and notifying lets a test's WaitFor see that the thread is parked
        // here. The wait gives up mu until ReleaseVideo clears hold_video.
        if (!audio && h.hold_video) {
            h.video_held = true;
            h.cv.notify_all();
            h.cv.wait(lk, [&] { return !h.hold_video; });
        }
        // The payload is copied into an owned vector, so the record outlives the caller's buffer.
        capture_test::RecordedFrame r{frame->type,
                                      std::vector<uint8_t>(frame->p_buf, frame->p_buf + frame->size),
                                      frame->pts, frame->timestamp};
        if (audio) {
            // audio_count rises for every frame, even past kAudioKept. For example, the 2001st
            // frame is counted but not stored.
            h.audio_late += h.audio_stopped ? 1 : 0;
            if (h.audio_count++ < capture_test::HookRecorder::kAudioKept) {
                h.audio.push_back(std::move(r));
            }
        } else {
            h.frames[channel].push_back(std::move(r));
        }
    }
    h.cv.notify_all();
    return 0;
}

HI_VOID SendBlackScreen(HI_S32 channel)
{
    // Out-of-range channels are ignored without a count.
    if (channel < 0 || channel > 1) {
        return;
    }
    auto& h = Hooks();
    {
        std::lock_guard<std::mutex> lk(h.mu);
        ++h.black[channel];
    }
    h.cv.notify_all();
}

HI_U16 RAVU_APP_Get_DoorOpenWaitTimer(HI_VOID)
{
    return Hooks().door_wait.load();
}
HI_U8 RAVU_APP_Get_VideoEnable(HI_VOID)
{
    return Hooks().video_enable.load();
}
HI_BOOL RAVU_APP_Frames_Wanted(HI_VOID)
{
    return Hooks().video_enable.load() != 0 ? HI_TRUE : HI_FALSE;
}

HI_VOID RAVU_APP_Video_Hide_Osd(HI_VOID)
{
    std::lock_guard<std::mutex> lk(Hooks().mu);
    // The lock is needed because hide_osd is a plain unsigned, unlike the atomics.
    ++Hooks().hide_osd;
}
