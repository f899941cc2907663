// Regions of the media-platform emulator: refusals, the show sequence of an
// overlay pair on the two encoder channels, double-buffered canvases and their
// dumps (read back by ffmpeg).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "common/subprocess.h"
#include "media_emu_test_support.h"
#include "platform/device_path.h"
#include "platform/media/mpi_emu.h"
#include "platform/media/mpi_emu_rgn.h"
#include "platform/media/mpi_rgn.h"
#include "platform/media/mpi_sys.h"
#include "platform/media/mpi_venc.h"

using media_emu_test::MediaEmuTest;

namespace
{

// In ARGB1555 bit 15 is alpha and bits 14 to 10 are red, so 0x8000 | 0x7C00 gives 0xFC00, opaque
// full red; the blue below is 0x8000 | 0x001F.
const HI_U16 kOpaqueRed = 0xFC00;
const HI_U16 kOpaqueBlue = 0x801F;

RGN_ATTR_S Overlay()
{
    RGN_ATTR_S a{};
    a.enType = OVERLAY_RGN;
    // An ARGB1555 overlay with background 0xff0000, 300 x 480 pixels and five canvases; the tests
    // read these back as the pixel format, u32BgColor, stSize and u32CanvasNum.
    a.unAttr.stOverlay = {PIXEL_FORMAT_ARGB_1555, 0xff0000, {300, 480}, 5};
    return a;
}

// Starts hidden, so the show sequence can turn bShow on after drawing; the point, foreground
// alpha, QP and second LUT entry are checked after attaching.
RGN_CHN_ATTR_S Display(HI_S32 x, HI_S32 y)
{
    RGN_CHN_ATTR_S c{};
    c.bShow = HI_FALSE;
    c.enType = OVERLAY_RGN;
    OVERLAY_CHN_ATTR_S& o = c.unChnAttr.stOverlayChn;
    o.stPoint = {x, y};
    o.u32FgAlpha = 128;
    o.u32BgAlpha = 0;
    o.u32Layer = 0;
    o.stQpInfo = {HI_TRUE, 30, HI_FALSE};
    o.stInvertColor = {{16, 16}, 128, LESSTHAN_LUM_THRESH, HI_FALSE};
    o.enAttachDest = ATTACH_JPEG_MAIN;
    o.u16ColorLUT[0] = 0x2ABC;
    o.u16ColorLUT[1] = 0x7FF0;
    return c;
}

const MPP_CHN_S kVenc0 = {HI_ID_VENC, 0, 0};
const MPP_CHN_S kVenc1 = {HI_ID_VENC, 0, 1};

class MediaRegionEmulator : public MediaEmuTest
{
protected:
    // System up with encoder channels 0 and 1.
    void UpWithEncoders()
    {
        Up();
        for (VENC_CHN c : {0, 1}) {
            VENC_CHN_ATTR_S a{};
            a.stVencAttr = {PT_H264, 1280, 720, 1280 * 720, 0, HI_TRUE, 1280, 720, {}};
            ASSERT_EQ(HI_MPI_VENC_CreateChn(c, &a), 0);
        }
    }
    // Fills a w x h block at the canvas's top left with one colour.
    static void Draw(const RGN_CANVAS_INFO_S& info, HI_U32 w, HI_U32 h, HI_U16 colour)
    {
        // The canvas address is a host pointer carried in a 64-bit field. Each pixel is two bytes,
        // so (x, y) sits at y * stride + 2x, e.g. (49, 49) with stride 600 at 29498.
        auto* canvas = reinterpret_cast<HI_U8*>(static_cast<uintptr_t>(info.u64VirtAddr));
        for (HI_U32 y = 0; y < h; ++y) {
            for (HI_U32 x = 0; x < w; ++x) {
                std::memcpy(canvas + y * info.u32Stride + 2 * x, &colour, 2);
            }
        }
    }
    // Same stride arithmetic as Draw, but on a copied canvas; memcpy reads the two bytes without
    // assuming alignment.
    static HI_U16 Pixel(const std::vector<HI_U8>& canvas, HI_U32 stride, HI_U32 x, HI_U32 y)
    {
        HI_U16 p;
        std::memcpy(&p, canvas.data() + y * stride + 2 * x, 2);
        return p;
    }
};

class MediaRegionPeer : public MediaRegionEmulator
{
};

HI_S32 Err(int reason)
{
    // Builds the region module's error code for a reason, so the tests compare exact codes instead
    // of just nonzero.
    return HI_MPI_ERR(HI_ID_RGN, reason);
}

} // namespace

TEST_F(MediaRegionEmulator, OutOfOrderCallsGetErrors)
{
    RGN_ATTR_S attr = Overlay();
    RGN_CHN_ATTR_S disp = Display(20, 10);
    RGN_CANVAS_INFO_S info;
    // Region calls need the system up, so before Up even a valid Create gets SYS_NOTREADY.
    EXPECT_EQ(HI_MPI_RGN_Create(0, &attr), Err(HI_ERR_REASON_SYS_NOTREADY));
    Up();
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(0, &kVenc1, &disp), Err(HI_ERR_REASON_UNEXIST)); // no region
    // Handles must be below RGN_HANDLE_MAX; the maximum itself is an invalid id.
    EXPECT_EQ(HI_MPI_RGN_Create(RGN_HANDLE_MAX, &attr), Err(HI_ERR_REASON_INVALID_ID));
    attr.enType = COVER_RGN;
    // Only overlays are supported: a cover region is NOT_SUPPORT, while an overlay with a wrong
    // pixel format is ILLEGAL_PARAM.
    EXPECT_EQ(HI_MPI_RGN_Create(0, &attr), Err(HI_ERR_REASON_NOT_SUPPORT));
    attr = Overlay();
    attr.unAttr.stOverlay.enPixelFmt = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    EXPECT_EQ(HI_MPI_RGN_Create(0, &attr), Err(HI_ERR_REASON_ILLEGAL_PARAM));
    attr = Overlay();
    ASSERT_EQ(HI_MPI_RGN_Create(0, &attr), 0);
    EXPECT_EQ(HI_MPI_RGN_Create(0, &attr), Err(HI_ERR_REASON_EXIST));
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(0, &kVenc1, &disp), Err(HI_ERR_REASON_UNEXIST)); // no encoder
    // UpdateCanvas needs a canvas taken with GetCanvasInfo first, hence NOT_PERM on a fresh
    // region.
    EXPECT_EQ(HI_MPI_RGN_UpdateCanvas(0), Err(HI_ERR_REASON_NOT_PERM));               // no canvas taken
    EXPECT_EQ(HI_MPI_RGN_DetachFromChn(0, &kVenc1), Err(HI_ERR_REASON_UNEXIST));
    EXPECT_EQ(HI_MPI_RGN_GetDisplayAttr(0, &kVenc1, &disp), Err(HI_ERR_REASON_UNEXIST));

    VENC_CHN_ATTR_S venc{};
    venc.stVencAttr = {PT_H264, 640, 360, 640 * 360, 0, HI_TRUE, 640, 360, {}};
    ASSERT_EQ(HI_MPI_VENC_CreateChn(1, &venc), 0);
    disp.unChnAttr.stOverlayChn.u32FgAlpha = 129;
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(0, &kVenc1, &disp), Err(HI_ERR_REASON_ILLEGAL_PARAM));
    disp = Display(20, 10);
    const MPP_CHN_S vpss = {HI_ID_VPSS, 0, 1};
    // Only encoder channels take regions; a VPSS channel is NOT_SUPPORT.
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(0, &vpss, &disp), Err(HI_ERR_REASON_NOT_SUPPORT));
    ASSERT_EQ(HI_MPI_RGN_AttachToChn(0, &kVenc1, &disp), 0);
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(0, &kVenc1, &disp), Err(HI_ERR_REASON_EXIST));

    // Destroying detaches; afterwards the handle is unknown.
    ASSERT_EQ(HI_MPI_RGN_Destroy(0), 0);
    // mpi_emu_region reports whether the handle is known; nullptr asks for no copy of its state.
    EXPECT_FALSE(mpi_emu_region(0, nullptr));
    EXPECT_EQ(HI_MPI_RGN_GetCanvasInfo(0, &info), Err(HI_ERR_REASON_UNEXIST));
    EXPECT_EQ(HI_MPI_RGN_Destroy(0), Err(HI_ERR_REASON_UNEXIST));

    // The system exit takes every region with it.
    ASSERT_EQ(HI_MPI_RGN_Create(2, &attr), 0);
    ASSERT_EQ(HI_MPI_SYS_Exit(), 0);
    EXPECT_FALSE(mpi_emu_region(2, nullptr));
    // With the system down, the code is SYS_NOTREADY rather than the UNEXIST a missing handle
    // gives while it is up.
    EXPECT_EQ(HI_MPI_RGN_GetCanvasInfo(2, &info), Err(HI_ERR_REASON_SYS_NOTREADY));
}

// Create both, attach hidden, draw, update, then show: the state follows each step.
TEST_F(MediaRegionEmulator, ShowSequenceOfAnOverlayPair)
{
    UpWithEncoders();
    const RGN_ATTR_S attr = Overlay();
    ASSERT_EQ(HI_MPI_RGN_Create(0, &attr), 0);
    ASSERT_EQ(HI_MPI_RGN_Create(1, &attr), 0);
    RGN_CHN_ATTR_S sub = Display(20, 10), main = Display(40, 20);
    ASSERT_EQ(HI_MPI_RGN_AttachToChn(0, &kVenc1, &sub), 0);
    ASSERT_EQ(HI_MPI_RGN_AttachToChn(1, &kVenc0, &main), 0);
    RGN_CANVAS_INFO_S info[2];
    for (RGN_HANDLE h : {0u, 1u}) {
        ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(h, &info[h]), 0);
        EXPECT_EQ(info[h].stSize.u32Width, 300u);
        EXPECT_EQ(info[h].stSize.u32Height, 480u);
        // Stride is width times two bytes under the default alignment: 300 * 2 = 600.
        EXPECT_EQ(info[h].u32Stride, 600u);
        EXPECT_EQ(info[h].enPixelFmt, PIXEL_FORMAT_ARGB_1555);
    }
    // Each region has its own canvas memory, so the two drawings below cannot overwrite each
    // other.
    EXPECT_NE(info[0].u64VirtAddr, info[1].u64VirtAddr);
    Draw(info[0], 50, 50, kOpaqueRed);
    Draw(info[1], 100, 100, kOpaqueBlue);
    for (RGN_HANDLE h : {0u, 1u}) {
        ASSERT_EQ(HI_MPI_RGN_UpdateCanvas(h), 0);
    }
    // Each handle is paired with the channel it was attached to; Get then Set turns bShow on and
    // passes the other attributes back unchanged.
    for (auto step : {std::make_pair(0u, kVenc1), std::make_pair(1u, kVenc0)}) {
        RGN_CHN_ATTR_S d;
        ASSERT_EQ(HI_MPI_RGN_GetDisplayAttr(step.first, &step.second, &d), 0);
        EXPECT_FALSE(d.bShow);
        d.bShow = HI_TRUE;
        ASSERT_EQ(HI_MPI_RGN_SetDisplayAttr(step.first, &step.second, &d), 0);
    }

    MpiEmuRegion st;
    std::vector<HI_U8> shown;
    // shown receives a copy of the canvas last made visible by UpdateCanvas.
    ASSERT_TRUE(mpi_emu_region(0, &st, &shown));
    ASSERT_EQ(st.attached.size(), 1u);
    EXPECT_EQ(st.attached[0].chn.s32ChnId, 1);
    EXPECT_TRUE(st.attached[0].attr.bShow);
    const OVERLAY_CHN_ATTR_S& o = st.attached[0].attr.unChnAttr.stOverlayChn;
    EXPECT_EQ(o.stPoint.s32X, 20);
    EXPECT_EQ(o.stPoint.s32Y, 10);
    EXPECT_EQ(o.u32FgAlpha, 128u);
    EXPECT_EQ(o.stQpInfo.s32Qp, 30);
    EXPECT_EQ(o.u16ColorLUT[1], 0x7FF0);
    EXPECT_EQ(st.attr.unAttr.stOverlay.u32BgColor, 0xff0000u);
    EXPECT_EQ(st.updates, 1u);
    // One update so far; the shown copy is stride times height, 600 * 480 = 288000 bytes.
    ASSERT_EQ(shown.size(), 600u * 480u);
    EXPECT_EQ(Pixel(shown, 600, 0, 0), kOpaqueRed);
    EXPECT_EQ(Pixel(shown, 600, 49, 49), kOpaqueRed);
    EXPECT_EQ(Pixel(shown, 600, 50, 0), 0); // outside the drawing: as created
    EXPECT_EQ(Pixel(shown, 600, 0, 50), 0);
    ASSERT_TRUE(mpi_emu_region(1, &st, &shown));
    EXPECT_EQ(st.attached[0].chn.s32ChnId, 0);
    EXPECT_EQ(Pixel(shown, 600, 99, 99), kOpaqueBlue);

    // Hiding: detach, destroy.
    ASSERT_EQ(HI_MPI_RGN_DetachFromChn(1, &kVenc0), 0);
    ASSERT_TRUE(mpi_emu_region(1, &st));
    EXPECT_TRUE(st.attached.empty());
    ASSERT_EQ(HI_MPI_RGN_Destroy(1), 0);
    // LoggedCalls reads the emulator's call log, so the last region call recorded must be the
    // destroy.
    EXPECT_EQ(media_emu_test::LoggedCalls("HI_MPI_RGN_").back(), "HI_MPI_RGN_Destroy");
}

// Drawing goes into the next canvas while the last update stays shown.
TEST_F(MediaRegionEmulator, CanvasesAreDoubleBuffered)
{
    UpWithEncoders();
    // The stride rounds the 600-byte row up to a multiple of 16: 600 / 16 = 37.5, so 38 * 16 =
    // 608.
    mpi_emu_set_canvas_stride_align(16);
    const RGN_ATTR_S attr = Overlay();
    ASSERT_EQ(HI_MPI_RGN_Create(3, &attr), 0);
    RGN_CANVAS_INFO_S first, again, second;
    ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(3, &first), 0);
    EXPECT_EQ(first.u32Stride, 608u);
    ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(3, &again), 0);
    EXPECT_EQ(again.u64VirtAddr, first.u64VirtAddr); // not updated yet: the same canvas
    Draw(first, 10, 10, kOpaqueRed);
    ASSERT_EQ(HI_MPI_RGN_UpdateCanvas(3), 0);
    ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(3, &second), 0);
    // UpdateCanvas hands out the next canvas, so drawing no longer touches the shown one.
    EXPECT_NE(second.u64VirtAddr, first.u64VirtAddr);
    Draw(second, 10, 10, kOpaqueBlue);

    std::vector<HI_U8> shown;
    ASSERT_TRUE(mpi_emu_region(3, nullptr, &shown));
    // The blue drawing is not updated yet, so the shown canvas is still the red first one.
    EXPECT_EQ(Pixel(shown, 608, 0, 0), kOpaqueRed);
    ASSERT_EQ(HI_MPI_RGN_UpdateCanvas(3), 0);
    ASSERT_TRUE(mpi_emu_region(3, nullptr, &shown));
    EXPECT_EQ(Pixel(shown, 608, 0, 0), kOpaqueBlue);

    // Five canvases in turn, then the first again.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(3, &second), 0);
        ASSERT_EQ(HI_MPI_RGN_UpdateCanvas(3), 0);
    }
    // Canvas 1 was shown by the second update; the three get/update rounds above show canvases 2,
    // 3 and 4, so this GetCanvasInfo wraps to canvas 0.
    ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(3, &second), 0);
    EXPECT_EQ(second.u64VirtAddr, first.u64VirtAddr);
}

// A region made after others were destroyed starts blank, whatever its
// predecessors drew and whatever their size.
TEST_F(MediaRegionEmulator, RecreatedRegionStartsBlank)
{
    UpWithEncoders();
    // Same size, smaller, larger, then the original again, so reused memory of any size would show
    // leftovers.
    const SIZE_S sizes[] = {{300, 480}, {300, 480}, {100, 60}, {320, 500}, {300, 480}};
    for (const SIZE_S& size : sizes) {
        SCOPED_TRACE(std::to_string(size.u32Width) + "x" + std::to_string(size.u32Height));
        RGN_ATTR_S attr = Overlay();
        attr.unAttr.stOverlay.stSize = size;
        for (RGN_HANDLE h : {6u, 7u}) {
            // Two regions at once, so a canvas freed by either earlier region could be handed to
            // either new one.
            ASSERT_EQ(HI_MPI_RGN_Create(h, &attr), 0);
        }
        for (RGN_HANDLE h : {6u, 7u}) {
            // Every canvas in turn, each checked blank, then painted over.
            for (HI_U32 c = 0; c < attr.unAttr.stOverlay.u32CanvasNum; ++c) {
                RGN_CANVAS_INFO_S info;
                ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(h, &info), 0);
                const auto* bytes = reinterpret_cast<const HI_U8*>(static_cast<uintptr_t>(info.u64VirtAddr));
                // Blank means every byte zero over stride times height, row padding included.
                const std::vector<HI_U8> blank(static_cast<size_t>(info.u32Stride) * size.u32Height, 0);
                EXPECT_EQ(std::memcmp(bytes, blank.data(), blank.size()), 0)
                    << "region " << h << " canvas " << c;
                // Painting the whole canvas leaves something for the next round to catch if freed
                // memory came back uncleared.
                Draw(info, size.u32Width, size.u32Height, kOpaqueBlue);
                // Each update advances to the next canvas, so the inner loop visits all five once.
                ASSERT_EQ(HI_MPI_RGN_UpdateCanvas(h), 0);
            }
        }
        for (RGN_HANDLE h : {6u, 7u}) {
            ASSERT_EQ(HI_MPI_RGN_Destroy(h), 0);
        }
    }
}

TEST_F(MediaRegionEmulator, InjectedFailureLeavesTheRegionDetached)
{
    UpWithEncoders();
    const RGN_ATTR_S attr = Overlay();
    ASSERT_EQ(HI_MPI_RGN_Create(0, &attr), 0);
    // Only the first AttachToChn returns 0x7777, and it must leave no attachment behind; otherwise
    // the second call would get EXIST instead of 0.
    mpi_emu_fail_call("HI_MPI_RGN_AttachToChn", 1, 0x7777);
    const RGN_CHN_ATTR_S disp = Display(20, 10);
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(0, &kVenc1, &disp), 0x7777);
    MpiEmuRegion st;
    ASSERT_TRUE(mpi_emu_region(0, &st));
    EXPECT_TRUE(st.attached.empty());
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(0, &kVenc1, &disp), 0);
}

// The dump of the shown canvas is what ffmpeg reads as rgb555le; destroying the
// region removes it.
TEST_F(MediaRegionPeer, CanvasDumpReadsBackWithFfmpeg)
{
    UpWithEncoders();
    // Alignment 64 makes the stride 640 bytes, wider than the 600 a row needs, so reading the dump
    // as 300x480 checks that the padding is left out.
    mpi_emu_set_canvas_stride_align(64); // the dump drops the row padding
    const RGN_ATTR_S attr = Overlay();
    ASSERT_EQ(HI_MPI_RGN_Create(5, &attr), 0);
    RGN_CANVAS_INFO_S info;
    ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(5, &info), 0);
    Draw(info, 50, 50, kOpaqueRed);
    ASSERT_EQ(HI_MPI_RGN_UpdateCanvas(5), 0);

    const std::string dump = plat_device_path(mpi_emu_rgn_dump_file(5));
    int st = 0;
    // ffmpeg converts the dump from rgb555le to packed rgb24 on stdout; rgb555le ignores the top
    // bit, so the alpha bit does not change the colours.
    const std::string rgb =
        ravu_test::run_command("ffmpeg -nostdin -hide_banner -loglevel error -f rawvideo -pixel_format "
                               "rgb555le -video_size 300x480 -i " +
                                   dump + " -f rawvideo -pix_fmt rgb24 -",
                               &st);
    ASSERT_EQ(st, 0);
    // Three bytes per pixel: 300 * 480 * 3 = 432000.
    ASSERT_EQ(rgb.size(), 300u * 480u * 3u);
    auto at = [&](size_t x, size_t y) {
        // Row-major index: (49, 49) gives (49 * 300 + 49) * 3 = 44247.
        const size_t i = (y * 300 + x) * 3;
        return std::vector<int>{static_cast<HI_U8>(rgb[i]), static_cast<HI_U8>(rgb[i + 1]),
                                static_cast<HI_U8>(rgb[i + 2])};
    };
    // Full five-bit red, 31, expands to at least 31 << 3 = 248, depending on ffmpeg's scaling.
    EXPECT_GE(at(0, 0)[0], 248);
    EXPECT_EQ(at(0, 0)[1], 0);
    EXPECT_GE(at(49, 49)[0], 248);
    EXPECT_EQ(at(50, 49), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(at(299, 479), (std::vector<int>{0, 0, 0}));

    ASSERT_EQ(HI_MPI_RGN_Destroy(5), 0);
    // Destroy takes the dump with it, so reading it back yields nothing.
    EXPECT_TRUE(ravu_test::read_file(dump).empty());
}
