/*
 * Takes one ready frame from an encoder channel. It asks the channel how many packs are waiting,
 * allocates a pack table of that size owned by the frame, and lets HI_MPI_VENC_GetStream fill it.
 * A count of zero returns empty before anything is allocated.
 */
#include "capture/venc_pack.h"

#include "capture/sample_comm.h"

VencTake VencTakeFrame(VENC_CHN chn, HI_S32 s32MilliSec, VencFrame* frame)
{
    VENC_CHN_STATUS_S stStat;
    HI_S32 s32Ret = HI_MPI_VENC_QueryStatus(chn, &stStat);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_QueryStatus chn[%d] failed with %#x!", chn, s32Ret);
        return VencTake::failed;
    }
    if (stStat.u32CurPacks == 0) {
        SAMPLE_PRT("NOTE: Current  frame is NULL!");
        return VencTake::empty;
    }
    // reset frees any pack table the frame held from an earlier take.
    frame->packs.reset(static_cast<VENC_PACK_S*>(std::malloc(sizeof(VENC_PACK_S) * stStat.u32CurPacks)));
    if (frame->packs == nullptr) {
        SAMPLE_PRT("malloc stream pack failed!");
        return VencTake::failed;
    }
    frame->stream = VENC_STREAM_S{};
    frame->stream.pstPack = frame->packs.get();
    frame->stream.u32PackCount = stStat.u32CurPacks;
    // If this fails, the frame still owns the table, which its destructor frees, and there is no
    // stream to release.
    s32Ret = HI_MPI_VENC_GetStream(chn, &frame->stream, s32MilliSec);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_GetStream failed with %#x!", s32Ret);
        return VencTake::failed;
    }
    return VencTake::taken;
}
