// Overlay region and display attributes, detach and destroy.
#include "capture/sample_comm_region.h"

namespace
{

const HI_U32 kOverlayW = 300;
const HI_U32 kOverlayH = 480;
const HI_U32 kOverlayCanvases = 5;
const HI_U32 kOverlayBgColor = 0xff0000;
const HI_U32 kFgAlpha = 128;
const HI_S32 kOverlayQp = 30;

} // namespace

// The whole attribute is zeroed first, so every field not set here is 0.
HI_VOID SAMPLE_COMM_REGION_GetOverlayAttr(RGN_ATTR_S* pstRegion)
{
    *pstRegion = {};
    pstRegion->enType = OVERLAY_RGN;
    OVERLAY_ATTR_S& o = pstRegion->unAttr.stOverlay;
    o.enPixelFmt = PIXEL_FORMAT_ARGB_1555;
    o.u32BgColor = kOverlayBgColor;
    o.stSize = {kOverlayW, kOverlayH};
    o.u32CanvasNum = kOverlayCanvases;
}

HI_VOID SAMPLE_COMM_REGION_GetOverlayChnAttr(HI_S32 s32X, HI_S32 s32Y, RGN_CHN_ATTR_S* pstChnAttr)
{
    *pstChnAttr = {};
    // A region starts hidden after it is attached, until its display attribute is changed.
    pstChnAttr->bShow = HI_FALSE;
    pstChnAttr->enType = OVERLAY_RGN;
    OVERLAY_CHN_ATTR_S& o = pstChnAttr->unChnAttr.stOverlayChn;
    o.stPoint = {s32X, s32Y};
    o.u32FgAlpha = kFgAlpha;
    o.u32BgAlpha = 0;
    o.u32Layer = 0;
    o.stQpInfo = {HI_TRUE, kOverlayQp, HI_FALSE};
    o.stInvertColor = {{16, 16}, 128, LESSTHAN_LUM_THRESH, HI_FALSE};
    // The overlay goes onto the JPEG main picture.
    o.enAttachDest = ATTACH_JPEG_MAIN;
    o.u16ColorLUT[0] = 0x2ABC;
    o.u16ColorLUT[1] = 0x7FF0;
}

HI_S32 SAMPLE_REGION_DetachFromChn(RGN_HANDLE Handle, MPP_CHN_S* pstChn)
{
    // Any platform error code is folded into -1, so the caller loses the specific code.
    return HI_MPI_RGN_DetachFromChn(Handle, pstChn) == HI_SUCCESS ? HI_SUCCESS : HI_FAILURE;
}

HI_S32 SAMPLE_REGION_Destroy(RGN_HANDLE Handle)
{
    return HI_MPI_RGN_Destroy(Handle) == HI_SUCCESS ? HI_SUCCESS : HI_FAILURE;
}

HI_S32 SAMPLE_COMM_REGION_Destroy(HI_S32 Handle, RGN_TYPE_E enType)
{
    // Relies on the enum order from OVERLAY_RGN to MOSAIC_RGN; enType is used only for this range
    // check.
    if (enType < OVERLAY_RGN || enType > MOSAIC_RGN) {
        return HI_FAILURE;
    }
    return SAMPLE_REGION_Destroy(static_cast<RGN_HANDLE>(Handle));
}
