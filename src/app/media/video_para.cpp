/*
 * Maps input format codes to sizes and source frame rates through one fixed table, and rebuilds or
 * snapshots the capture layer's video path. SetVideoPara looks up the rate by size, rebuilds the
 * path, then redraws the overlays on the new encoders.
 */
#include "app/media/video_para.h"

#include <array>

#include "app/media/osd_overlay.h"
#include "base/log/log.h"
#include "capture/video_path.h"

namespace
{

constexpr std::array<VIDEO_FORMAT_S, 4> kFormats{{
    {1, 960, 288, 50},
    {2, 960, 240, 50},
    {3, 1280, 720, 25},
    {4, 1920, 1080, 25},
}};
constexpr INT_T kDefaultRate = 25;

} // namespace

const VIDEO_FORMAT_S* VideoFormatByCode(INT_T fmt)
{
    for (const VIDEO_FORMAT_S& f : kFormats) {
        // The search is linear, and the first entry with a matching code wins.
        if (f.fmt == fmt) {
            return &f;
        }
    }
    return nullptr;
}

INT_T VideoSourceRate(UINT_T width, UINT_T height)
{
    for (const VIDEO_FORMAT_S& f : kFormats) {
        if (f.width == width && f.height == height) {
            return f.src_frame_rate;
        }
    }
    // Example: 720x576 matches no entry, so it gets 25.
    return kDefaultRate;
}

INT_T SetVideoPara(UINT_T height, UINT_T width)
{
    const INT_T rate = VideoSourceRate(width, height);
    const HI_S32 ret = SAMPLE_COMM_VIDEO_Rebuild(width, height, rate);
    // The overlays are redrawn even when the rebuild failed.
    RAVU_APP_Video_Reshow_Osd();
    PR_RAW_INFO("SetViPara %d", rate);
    return ret == HI_SUCCESS ? 0 : -1;
}

INT_T CapturePicture(VOID_T)
{
    // The video path prints its own failure line.
    return SAMPLE_COMM_VIDEO_Snapshot() == HI_SUCCESS ? 0 : -1;
}
