// The overlay slots on the media emulator with a simulated tick: blink and
// expiry, Gate replacing Unlock, the steady line-busy slot, the re-show after a
// rebuild, the endless Talking slot, recovery after a failed region call, and
// threads showing, ticking and rebuilding at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/media/osd_artwork.h"
#include "app/media/osd_overlay.h"
#include "capture/capture_hooks.h"
#include "capture/sample_comm.h"
#include "capture/video_path.h"
#include "common/ffmpeg_rgb.h"
#include "common/file_util.h"
#include "common/log_lines.h"
#include "common/stdout_capture.h"
#include "device_root.h"
#include "emulated_video.h"
#include "platform/device_path.h"
#include "platform/media/mpi_emu.h"
#include "platform/media/mpi_emu_rgn.h"

namespace
{

// Error injected into failing region calls; the expected failure lines below print this code.
const HI_S32 kInjected = HI_MPI_ERR(HI_ID_RGN, HI_ERR_REASON_BUSY);

// Encoder channel and top-left point where one of a slot's two regions is attached.
struct Place {
    VENC_CHN venc;
    HI_S32 x, y;
};

// Where each slot's two regions go: 640x360 on encoder 1, 1280x720 on encoder 0.
const Place kPlaces[OSD_SLOT_NUM][2] = {
    {{1, 20, 10}, {0, 40, 20}},
    {{1, 224, 128}, {0, 448, 296}},
    {{1, 20, 10}, {0, 40, 20}},
    {{1, 576, 70}, {0, 1150, 140}},
};

bool Shown(int slot)
{
    return GetOSDManage(slot)->IsEnable.load() != HI_FALSE;
}

// Ticks left in the current blink phase, counting down from the refresh period: set to 25, it
// reads 15 ten ticks later.
HI_U16 Refresh(int slot)
{
    return GetOSDManage(slot)->RefreshTimer.load();
}

// Ticks left before the slot ends, counting down from the display time (200 reads 190 after 10
// ticks); 0xFFFF is not counted down.
HI_U16 Display(int slot)
{
    return GetOSDManage(slot)->DisplayTimer.load();
}

bool RegionExists(RGN_HANDLE h)
{
    return mpi_emu_region(h, nullptr);
}

// One 10 ms tick followed by one pass of the controller loop.
void Tick()
{
    OSD_TimerTick();
    OSD_TimerPass();
}

void Ticks(int n)
{
    for (int i = 0; i < n; ++i) {
        Tick();
    }
}

// The slot's two regions exist, each attached once, shown, at its place.
void ExpectOnScreen(int slot)
{
    // Slot s owns handles 2s (sub stream, encoder 1) and 2s+1 (main stream, encoder 0), matching
    // kPlaces[s][0] and kPlaces[s][1]; updates 1 means the canvas was drawn once for this show.
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE("slot " + std::to_string(slot) + " region " + std::to_string(k));
        MpiEmuRegion r;
        ASSERT_TRUE(mpi_emu_region(static_cast<RGN_HANDLE>(2 * slot + k), &r));
        EXPECT_EQ(r.attr.unAttr.stOverlay.enPixelFmt, PIXEL_FORMAT_ARGB_1555);
        EXPECT_EQ(r.attr.unAttr.stOverlay.stSize.u32Width, 300u);
        EXPECT_EQ(r.attr.unAttr.stOverlay.stSize.u32Height, 480u);
        EXPECT_EQ(r.attr.unAttr.stOverlay.u32CanvasNum, 5u);
        ASSERT_EQ(r.attached.size(), 1u);
        const MpiEmuRgnAttach& a = r.attached[0];
        EXPECT_EQ(a.chn.enModId, HI_ID_VENC);
        EXPECT_EQ(a.chn.s32ChnId, kPlaces[slot][k].venc);
        EXPECT_EQ(a.attr.bShow, HI_TRUE);
        const OVERLAY_CHN_ATTR_S& o = a.attr.unChnAttr.stOverlayChn;
        EXPECT_EQ(o.stPoint.s32X, kPlaces[slot][k].x);
        EXPECT_EQ(o.stPoint.s32Y, kPlaces[slot][k].y);
        EXPECT_EQ(o.u32FgAlpha, 128u);
        EXPECT_EQ(o.u32BgAlpha, 0u);
        EXPECT_EQ(o.stQpInfo.bAbsQp, HI_TRUE);
        EXPECT_EQ(o.stQpInfo.s32Qp, 30);
        EXPECT_EQ(r.updates, 1u);
    }
}

// Both regions are destroyed, not merely hidden, and the slot is marked off.
void ExpectGone(int slot)
{
    EXPECT_FALSE(Shown(slot)) << slot;
    EXPECT_FALSE(RegionExists(static_cast<RGN_HANDLE>(2 * slot))) << slot;
    EXPECT_FALSE(RegionExists(static_cast<RGN_HANDLE>(2 * slot + 1))) << slot;
}

class OsdOverlay : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_NE(StartEmulatedVideo(), ""); }
    void TearDown() override
    {
        // Every slot is cleared before the video path stops and the emulator resets, so no region
        // outlives a test.
        for (int slot = 0; slot < OSD_SLOT_NUM; ++slot) {
            ClearUnlockOSD(slot);
        }
        SAMPLE_COMM_VIDEO_Stop();
        mpi_emu_reset();
    }

    // The region's canvas dump read back by ffmpeg matches the picture decoded by ffmpeg.
    void ExpectCanvasShows(RGN_HANDLE h, OSD_ART_E art, int w, int h_px)
    {
        // The ARGB1555 canvas dump is read by ffmpeg as 300x480 rgb555le and the BMP as 24-bit,
        // and the two are compared at 5 bits per channel, the depth the canvas keeps.
        HI_U32 size = 0;
        const HI_U8* bmp = OSD_GetArtwork(art, &size);
        const std::string file = root_.Path("/art.bmp");
        ravu_test::write_file(file, std::string(reinterpret_cast<const char*>(bmp), size));
        const auto drawn =
            ravu_test::ffmpeg_rgb24("-f rawvideo -pixel_format rgb555le -video_size 300x480 -i " +
                                    plat_device_path(mpi_emu_rgn_dump_file(h)));
        const auto source = ravu_test::ffmpeg_rgb24("-i " + file);
        ASSERT_EQ(drawn.size(), 300u * 480 * 3);
        ASSERT_EQ(source.size(), static_cast<size_t>(w) * h_px * 3);
        EXPECT_EQ(ravu_test::rgb24_differences_5bit(drawn, 300, source, w, w, h_px), 0) << "region " << h;
    }

    DeviceRoot root_;
};

using OsdOverlayConcurrency = OsdOverlay;
// 400 blinks, each writing two canvas dumps.
using OsdOverlaySlow = OsdOverlay;

} // namespace

TEST(OsdArtwork, EightBitmapsOfTheDesignedSizes)
{
    const struct {
        OSD_ART_E art;
        HI_U32 w, h, bytes;
    } cases[] = {
        {OSD_ART_UNLOCK_360P, 50, 50, 7656},     {OSD_ART_UNLOCK_720P, 100, 100, 30056},
        {OSD_ART_LINEBUSY_360P, 192, 32, 18486}, {OSD_ART_LINEBUSY_720P, 387, 67, 78042},
        {OSD_ART_GATE_360P, 50, 50, 7656},       {OSD_ART_GATE_720P, 100, 100, 30056},
        {OSD_ART_TALKING_360P, 50, 50, 7656},    {OSD_ART_TALKING_720P, 100, 100, 30056},
    };
    for (const auto& c : cases) {
        HI_U32 size = 0;
        const HI_U8* b = OSD_GetArtwork(c.art, &size);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(size, c.bytes) << c.art;
        EXPECT_EQ(b[0], 'B');
        EXPECT_EQ(b[1], 'M');
        auto u32 = [&](int at) {
            return static_cast<HI_U32>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
        };
        // Little-endian BMP header fields: pixel data at offset 54, width at 18, height at 22, 24
        // bits per pixel at 28, and compression 0 at 30.
        EXPECT_EQ(u32(10), 54u);
        EXPECT_EQ(u32(18), c.w);
        EXPECT_EQ(u32(22), c.h);
        EXPECT_EQ(b[28], 24);
        EXPECT_EQ(u32(30), 0u);
    }
    // Out-of-range values, OSD_ART_NUM itself and -1, give null, and a null size pointer is
    // accepted there.
    EXPECT_EQ(OSD_GetArtwork(OSD_ART_NUM, nullptr), nullptr);
    EXPECT_EQ(OSD_GetArtwork(-1, nullptr), nullptr);
}

TEST_F(OsdOverlay, UnlockBlinksOnBothStreamsForTwoSecondsThenEnds)
{
    // A refresh period of 25 ticks and a display time of 200, at 10 ms per tick: 250 ms blink
    // phases over 2 s.
    ASSERT_EQ(AttachUnlockOSD(OSD_SLOT_UNLOCK, 25, 200), 0);
    EXPECT_TRUE(Shown(0));
    EXPECT_EQ(Refresh(0), 25);
    EXPECT_EQ(Display(0), 200);
    ExpectOnScreen(0);
    ExpectCanvasShows(0, OSD_ART_UNLOCK_360P, 50, 50);
    ExpectCanvasShows(1, OSD_ART_UNLOCK_720P, 100, 100);

    int hides = 0;
    bool was = true;
    for (int k = 1; k <= 200; ++k) {
        Tick();
        const bool want = k < 200 && (k / 25) % 2 == 0; // 250 ms on, 250 ms off
        ASSERT_EQ(Shown(0), want) << "after tick " << k;
        EXPECT_EQ(RegionExists(0), want) << k;
        hides += was && !want ? 1 : 0;
        was = want;
    }
    // Hides happen at ticks 25, 75, 125 and 175, four in all; at 200 the slot is already hidden
    // and its timers go idle.
    EXPECT_EQ(hides, 4);
    EXPECT_EQ(Refresh(0), OSD_TIMER_IDLE);
    EXPECT_EQ(Display(0), OSD_TIMER_IDLE);
    // A hundred more ticks bring nothing back.
    Ticks(100);
    ExpectGone(0);
}

TEST_F(OsdOverlay, GateTakesUnlocksPlaceOnScreenOrBetweenBlinks)
{
    for (int before : {10, 30}) { // Unlock on screen, Unlock between two blinks
        SCOPED_TRACE("gate after " + std::to_string(before) + " ticks");
        ASSERT_EQ(AttachUnlockOSD(OSD_SLOT_UNLOCK, 25, 200), 0);
        Ticks(before);
        // Showing Gate removes Unlock's regions and idles its timers, so Unlock cannot come back
        // on its own timers in the loop below.
        ASSERT_EQ(AttachUnlockOSD(OSD_SLOT_GATE, 25, 200), 0);
        ExpectGone(0);
        EXPECT_EQ(Refresh(0), OSD_TIMER_IDLE);
        EXPECT_EQ(Display(0), OSD_TIMER_IDLE);
        ExpectOnScreen(2);
        if (before == 10) {
            ExpectCanvasShows(4, OSD_ART_GATE_360P, 50, 50);
            ExpectCanvasShows(5, OSD_ART_GATE_720P, 100, 100);
        }
        for (int k = 1; k <= 200; ++k) {
            Tick();
            ASSERT_FALSE(Shown(0)) << "Unlock came back after tick " << k;
            ASSERT_EQ(Shown(2), k < 200 && (k / 25) % 2 == 0) << "after tick " << k;
        }
        ExpectGone(2);
    }
}

TEST_F(OsdOverlay, LineBusyStaysSteadyOnTheSubStreamOnly)
{
    ravu_test::StdoutCapture capture;
    // A refresh period of 0 means no blinking: the refresh timer stays idle and the slot stays
    // shown through tick 199 and goes at tick 200. The main stream's 387-pixel line-busy bitmap
    // has 1164-byte rows (387×3, padded to a multiple of 4), more than the 600-byte rows of a
    // 300-pixel ARGB1555 canvas, so that is logged.
    ASSERT_EQ(AttachUnlockOSD(OSD_SLOT_LINEBUSY, 0, 200), 0);
    const std::string out = capture.Take();
    EXPECT_NE(out.find("Bitmap's stride(1164) is bigger than canvas's stide(600)"), std::string::npos) << out;
    EXPECT_EQ(Refresh(1), OSD_TIMER_IDLE);
    ExpectOnScreen(1);
    ExpectCanvasShows(2, OSD_ART_LINEBUSY_360P, 192, 32);
    std::vector<HI_U8> main;
    // Handle 3 is the slot's main-stream region; its pixels, read back as all zero, show the
    // oversized bitmap was not drawn.
    ASSERT_TRUE(mpi_emu_region(3, nullptr, &main));
    EXPECT_EQ(std::count(main.begin(), main.end(), 0), static_cast<long>(main.size())); // undrawn
    for (int k = 1; k < 200; ++k) {
        Tick();
        ASSERT_TRUE(Shown(1)) << "after tick " << k;
    }
    Tick();
    ExpectGone(1);
    EXPECT_EQ(Display(1), OSD_TIMER_IDLE);
}

TEST_F(OsdOverlay, RebuildHidesGateAndReshowPutsItOnTheNewEncoders)
{
    ASSERT_EQ(AttachUnlockOSD(OSD_SLOT_GATE, 25, 200), 0);
    Ticks(10);
    ASSERT_TRUE(Shown(2));
    // The rebuild destroys the shown regions but keeps the timers: 10 ticks in, 15 and 190 remain.
    ASSERT_EQ(SAMPLE_COMM_VIDEO_Rebuild(960, 288, 50), 0);
    EXPECT_EQ(gVideoDynamicsInfo.stEncoderInfo.VpssChn[0], 4); // the SD layout now feeds the encoders
    ExpectGone(2);
    EXPECT_EQ(Refresh(2), 15);
    EXPECT_EQ(Display(2), 190);

    // Reshow draws Gate again on the rebuilt encoders and leaves its timers where they were.
    RAVU_APP_Video_Reshow_Osd();
    ExpectOnScreen(2);
    EXPECT_EQ(Refresh(2), 15);
    EXPECT_EQ(Display(2), 190);
    // Slots whose display time is idle or over are not shown again.
    for (int slot : {0, 1, 3}) {
        ExpectGone(slot);
    }
    // The 15 ticks left in its phase run out, so it hides rather than starting a fresh 25-tick
    // phase.
    Ticks(15);
    EXPECT_FALSE(Shown(2)); // it goes on blinking from where it was
}

TEST_F(OsdOverlaySlow, TalkingWithEndlessDisplayStillBlinksAfterTenThousandTicks)
{
    ASSERT_EQ(AttachUnlockOSD(OSD_SLOT_TALKING, 25, 0xFFFF), 0);
    ExpectOnScreen(3); // at x 1150 it reaches past the 1280-pixel picture, as the platform allows
    int flips = 0;
    bool was = true;
    for (int k = 1; k <= 10000; ++k) {
        Tick();
        flips += Shown(3) != was ? 1 : 0;
        was = Shown(3);
    }
    // 10000 ticks at a 25-tick period give 400 toggles; an even count leaves it shown, and the
    // display timer never leaves 0xFFFF.
    EXPECT_EQ(flips, 400);
    EXPECT_TRUE(Shown(3));
    EXPECT_EQ(Display(3), 0xFFFF);
    ClearUnlockOSD(OSD_SLOT_TALKING);
    ExpectGone(3);
}

TEST_F(OsdOverlay, FailedShowLeavesNoRegionAndTheNextRefreshShowsIt)
{
    const struct {
        const char* call;
        unsigned nth; // counted from the failing show
        const char* line;
    } cases[] = {
        {"HI_MPI_RGN_Create", 2, "HI_MPI_RGN_Create failed with 0xa0030012!"},
        {"HI_MPI_RGN_AttachToChn", 2, "HI_MPI_RGN_AttachToChn failed with 0xa0030012!"},
        {"HI_MPI_RGN_GetCanvasInfo", 1, "HI_MPI_RGN_GetCanvasInfo failed with 0xa0030012!"},
        {"HI_MPI_RGN_UpdateCanvas", 2, "HI_MPI_RGN_UpdateCanvas failed with 0xa0030012!"},
        {"HI_MPI_RGN_GetDisplayAttr", 1, "HI_MPI_RGN_GetDisplayAttr failed with 0xa0030012!"},
        {"HI_MPI_RGN_SetDisplayAttr", 2, "HI_MPI_RGN_SetDisplayAttr failed with 0xa0030012!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(AttachUnlockOSD(OSD_SLOT_UNLOCK, 25, 200), 0);
        // After 25 ticks the slot is in its hidden phase, so the next 25 ticks bring the show that
        // is made to fail.
        Ticks(25);
        ASSERT_FALSE(Shown(0));
        mpi_emu_fail_call(c.call, c.nth, kInjected);
        testing::internal::CaptureStdout();
        Ticks(25); // the blink's show fails
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ravu_test::log_has_line(out, c.line, "Err")) << out;
        // The failed show leaves it hidden with its timers running, so the next toggle 25 ticks
        // later is a show again, and that one succeeds.
        ExpectGone(0);
        Ticks(25); // the next refresh
        ASSERT_TRUE(Shown(0));
        ExpectOnScreen(0);
        ClearUnlockOSD(OSD_SLOT_UNLOCK);
        ExpectGone(0);
    }
    // A first show that fails is not retried: its timers never started.
    mpi_emu_fail_call("HI_MPI_RGN_AttachToChn", 1, kInjected);
    testing::internal::CaptureStdout();
    EXPECT_EQ(AttachUnlockOSD(OSD_SLOT_GATE, 25, 200), -1);
    testing::internal::GetCapturedStdout();
    ExpectGone(2);
    EXPECT_EQ(Display(2), OSD_TIMER_IDLE);
}

TEST_F(OsdOverlay, HideHookAndBadSlots)
{
    ASSERT_EQ(AttachUnlockOSD(OSD_SLOT_UNLOCK, 25, 200), 0);
    ASSERT_EQ(AttachUnlockOSD(OSD_SLOT_TALKING, 25, 0xFFFF), 0);
    ASSERT_EQ(AttachUnlockOSD(OSD_SLOT_UNLOCK, 7, 9), 0); // already shown: left alone
    EXPECT_EQ(Refresh(0), 25);
    EXPECT_EQ(Display(0), 200);
    // Hide removes the regions of every shown slot, here Unlock and Talking.
    RAVU_APP_Video_Hide_Osd();
    ExpectGone(0);
    ExpectGone(3);
    EXPECT_EQ(Display(0), 200);       // hiding keeps the timers
    DeatchUnlockOSD(OSD_SLOT_UNLOCK); // hidden already: nothing to do
    testing::internal::CaptureStdout();
    // Slot 4 is out of range: attach returns -1 and logs "no overlay slot 4", -1 and 9 pass
    // without effect, and GetOSDManage(4) is null.
    EXPECT_EQ(AttachUnlockOSD(4, 25, 200), -1);
    AttachUnlockOSD(-1, 25, 200);
    DeatchUnlockOSD(9);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no overlay slot 4"), std::string::npos);
    EXPECT_EQ(GetOSDManage(4), nullptr);
}

TEST_F(OsdOverlayConcurrency, ShowsTicksAndRebuildsLeaveOnlyOwnedRegions)
{
    std::atomic<bool> done{false};
    // Alternates Unlock and Gate 40 times and shows Talking when i is 0, 7, 14, 21, 28 and 35, six
    // times in all.
    std::thread shower([&] {
        for (int i = 0; i < 40; ++i) {
            AttachUnlockOSD(i % 2 == 0 ? OSD_SLOT_UNLOCK : OSD_SLOT_GATE, 25, 200);
            if (i % 7 == 0) {
                AttachUnlockOSD(OSD_SLOT_TALKING, 25, 0xFFFF);
            }
        }
    });
    std::thread ticker([&] {
        while (!done.load()) {
            OSD_TimerTick();
            OSD_TimerPass();
            std::this_thread::yield();
        }
    });
    std::thread rebuilder([&] {
        for (int i = 0; i < 4; ++i) {
            // Four rebuilds alternate 960x288 with 50 and 1920x1080 with 25, each followed by a
            // reshow.
            SAMPLE_COMM_VIDEO_Rebuild(i % 2 == 0 ? 960 : 1920, i % 2 == 0 ? 288 : 1080, i % 2 == 0 ? 50 : 25);
            RAVU_APP_Video_Reshow_Osd();
        }
    });
    shower.join();
    rebuilder.join();
    // The ticker stops only after both other threads finish, so ticks overlap every show and
    // rebuild.
    done = true;
    ticker.join();

    // Gate replaces Unlock, so at the end the two are never both shown.
    EXPECT_FALSE(Shown(OSD_SLOT_UNLOCK) && Shown(OSD_SLOT_GATE));
    for (int slot = 0; slot < OSD_SLOT_NUM; ++slot) {
        SCOPED_TRACE(slot);
        // Each slot ends either fully on screen, with one attach and one canvas update per region,
        // or with no region at all.
        if (Shown(slot)) {
            ExpectOnScreen(slot);
        } else {
            ExpectGone(slot);
        }
    }
}
