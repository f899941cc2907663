// H.264 encoder channels: creation with CBR rate control, start and stop.
#include <initializer_list>

#include "capture/align_up.h"
#include "capture/sample_comm.h"

namespace
{

// The BT656 input type runs the encoders at 25 frames a second.
const HI_U32 kFrameRate = 25;
// A GOP of 50 frames at kFrameRate 25 puts a natural IDR frame every two seconds. The same 50
// divides the SmartP background interval into the statistics time in SAMPLE_COMM_VENC_Creat.
const HI_U32 kGop = 50;

// Picks the CBR bit rate from the picture size. PIC_720P gives 1024 and PIC_360P gives 300. Every
// other size, PIC_1080P included, gives 2048.
HI_U32 BitRateFor(PIC_SIZE_E size)
{
    return size == PIC_720P ? 1024 : size == PIC_360P ? 300 : 2048;
}

} // namespace

// For the H.264 and then the H.265 module type, reads the module parameters, sets
// u32OneStreamBuffer and writes them back. The first failing call returns its code at once, so a
// failure on H.265 leaves H.264 already set. SAMPLE_COMM_VENC_SaveStreamByChnIndex reads only pack
// 0, which depends on this one-buffer mode.
HI_S32 SAMPLE_COMM_VENC_SetOneStreamBuffer(HI_VOID)
{
    for (VENC_MODTYPE_E type : {MODTYPE_H264E, MODTYPE_H265E}) {
        VENC_PARAM_MOD_S mod{};
        mod.enVencModType = type;
        HI_S32 s32Ret = HI_MPI_VENC_GetModParam(&mod);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VENC_GetModParam type %d failed with %#x!", type, s32Ret);
            return s32Ret;
        }
        mod.stH264eModParam.u32OneStreamBuffer = 1;
        s32Ret = HI_MPI_VENC_SetModParam(&mod);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VENC_SetModParam type %d failed with %#x!", type, s32Ret);
            return s32Ret;
        }
    }
    return HI_SUCCESS;
}

// Builds and creates one H.264 CBR channel, then sets its maximum re-encode count to 0. The
// picture size is looked up before the type, rate-control and null GOP checks, so an unknown size
// fails first. Any failure after the channel exists destroys it again, so a failed call leaves no
// channel behind.
HI_S32 SAMPLE_COMM_VENC_Creat(VENC_CHN VencChn, PAYLOAD_TYPE_E enType, PIC_SIZE_E enSize,
                              SAMPLE_RC_E enRcMode, HI_U32 u32Profile, HI_BOOL bRcnRefShareBuf,
                              VENC_GOP_ATTR_S* pstGopAttr)
{
    SIZE_S size{};
    if (SAMPLE_COMM_SYS_GetPicSize(enSize, &size) != HI_SUCCESS) {
        SAMPLE_PRT("Get picture size failed!");
        return HI_FAILURE;
    }
    if (pstGopAttr == nullptr || enType != PT_H264 || enRcMode != SAMPLE_RC_CBR) {
        SAMPLE_PRT("only H.264 CBR channels are made here");
        return HI_FAILURE;
    }
    VENC_CHN_ATTR_S attr{};
    VENC_ATTR_S& v = attr.stVencAttr;
    v.enType = enType;
    v.u32MaxPicWidth = size.u32Width;
    v.u32MaxPicHeight = size.u32Height;
    // Room for one 4:2:0 frame (width times height times 3/2) is aligned to 64. For 1920x1080 that
    // is 3110400 bytes, which is itself a multiple of 64.
    v.u32BufSize = AlignUp(size.u32Width * size.u32Height * 3 / 2, 64);
    v.u32Profile = u32Profile;
    v.bByFrame = HI_TRUE;
    v.u32PicWidth = size.u32Width;
    v.u32PicHeight = size.u32Height;
    v.stAttrH264e.bRcnRefShareBuf = bRcnRefShareBuf;

    attr.stRcAttr.enRcMode = VENC_RC_MODE_H264CBR;
    VENC_H264_CBR_S& cbr = attr.stRcAttr.stH264Cbr;
    cbr.u32Gop = kGop;
    // In SmartP mode this is the background interval divided by the GOP, with integer division: an
    // interval of 250 gives 5, and one below 50 gives 0. Every other GOP mode uses 1.
    cbr.u32StatTime =
        pstGopAttr->enGopMode == VENC_GOPMODE_SMARTP ? pstGopAttr->stSmartP.u32BgInterval / kGop : 1;
    cbr.u32SrcFrameRate = kFrameRate;
    cbr.fr32DstFrameRate = kFrameRate;
    cbr.u32BitRate = BitRateFor(enSize);
    attr.stGopAttr = *pstGopAttr;

    HI_S32 s32Ret = HI_MPI_VENC_CreateChn(VencChn, &attr);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_CreateChn [%d] faild with %#x! ===", VencChn, s32Ret);
        return s32Ret;
    }
    // No re-encoding: a frame over budget goes out as it is.
    VENC_CHN_ATTR_S got;
    VENC_RC_PARAM_S rc;
    const char* failed = nullptr;
    if (HI_MPI_VENC_GetChnAttr(VencChn, &got) != HI_SUCCESS) {
        failed = "GetChnAttr failed!";
    } else if (HI_MPI_VENC_GetRcParam(VencChn, &rc) != HI_SUCCESS) {
        failed = "GetRcParam failed!";
    } else {
        // Only the H.264 CBR re-encode count changes. The rest of the rate-control parameters go
        // back exactly as they were read.
        rc.stParamH264Cbr.s32MaxReEncodeTimes = 0;
        if (HI_MPI_VENC_SetRcParam(VencChn, &rc) != HI_SUCCESS) {
            failed = "SetRcParam failed!";
        }
    }
    if (failed != nullptr) {
        SAMPLE_PRT("%s", failed);
        HI_MPI_VENC_DestroyChn(VencChn);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_VENC_Start(VENC_CHN VencChn, PAYLOAD_TYPE_E enType, PIC_SIZE_E enSize,
                              SAMPLE_RC_E enRcMode, HI_U32 u32Profile, HI_BOOL bRcnRefShareBuf,
                              VENC_GOP_ATTR_S* pstGopAttr)
{
    // SAMPLE_COMM_VENC_Creat's own error code is reduced to HI_FAILURE here.
    HI_S32 s32Ret =
        SAMPLE_COMM_VENC_Creat(VencChn, enType, enSize, enRcMode, u32Profile, bRcnRefShareBuf, pstGopAttr);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("SAMPLE_COMM_VENC_Creat faild with%#x!", s32Ret);
        return HI_FAILURE;
    }
    // The count -1 is used here, where the snapshot passes its picture count instead.
    const VENC_RECV_PIC_PARAM_S recv = {-1};
    s32Ret = HI_MPI_VENC_StartRecvFrame(VencChn, &recv);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_StartRecvPic faild with%#x!", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Reception is stopped before the channel is destroyed. If stopping fails, destruction is not
// tried and the channel stays.
HI_S32 SAMPLE_COMM_VENC_Stop(VENC_CHN VencChn)
{
    HI_S32 s32Ret = HI_MPI_VENC_StopRecvFrame(VencChn);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_StopRecvPic vechn[%d] failed with %#x!", VencChn, s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VENC_DestroyChn(VencChn);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_DestroyChn vechn[%d] failed with %#x!", VencChn, s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_VOID SAMPLE_COMM_VENC_RequestIDRAll(HI_VOID)
{
    // Both streams: a sub-stream viewer would otherwise decode against the black
    // IDR until the next natural one, up to two seconds later.
    for (VENC_CHN chn : {0, 1}) {
        // Channels 0 and 1 are fixed. A failed request is only printed: the loop still asks the
        // other channel, and the caller gets no result.
        const HI_S32 s32Ret = HI_MPI_VENC_RequestIDR(chn, HI_TRUE);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VENC_RequestIDR chn[%d] failed with %#x!", chn, s32Ret);
        }
    }
}
