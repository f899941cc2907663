// JPEG snapshot channel: created idle with each video start; a snapshot receives
// exactly one picture and writes it to "/dev/demo_snapshot.jpg".
#include <sys/select.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "capture/align_up.h"
#include "capture/sample_comm.h"
#include "capture/venc_pack.h"
#include "capture/video_dynamics.h"
#include "platform/device_path.h"

namespace
{

struct SnapCtl {
    HI_S32 gs_s32SnapCnt = 0; // pictures saved since start; only touched under the video lock
};

SnapCtl s_snap;

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Readers take the snapshot as soon as the file exists, so it is written under
// a temporary name in the same folder and renamed into place whole; a failed
// write leaves the picture before it as it was.
HI_S32 SaveWholePicture(VENC_STREAM_S* pstStream)
{
    const std::string final_path = plat_device_path(SNAP_FILE);
    const std::string tmp_path = final_path + ".part";
    HI_S32 result = HI_SUCCESS;
    {
        std::unique_ptr<FILE, FileClose> file(std::fopen(tmp_path.c_str(), "wb"));
        if (file == nullptr) {
            SAMPLE_PRT("open file err");
            return HI_FAILURE;
        }
        if (SAMPLE_COMM_VENC_SaveStream(file.get(), pstStream) != HI_SUCCESS) {
            SAMPLE_PRT("save snap picture failed!");
            result = HI_FAILURE;
        }
        if (std::fclose(file.release()) != 0) {
            result = HI_FAILURE;
        }
    }
    if (result == HI_SUCCESS && std::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
        SAMPLE_PRT("snap picture not put in place");
        result = HI_FAILURE;
    }
    if (result != HI_SUCCESS) {
        std::remove(tmp_path.c_str());
        return HI_FAILURE;
    }
    ++s_snap.gs_s32SnapCnt;
    return HI_SUCCESS;
}

// Takes one picture of a receiving channel and writes it; 0 or -1.
HI_S32 TakeOnePicture(VENC_CHN VencChn, HI_S32 fd, HI_BOOL bSave)
{
    fd_set read_fds;
    FD_ZERO(&read_fds);
    FD_SET(fd, &read_fds);
    struct timeval TimeoutVal = {10, 0};
    const int n = select(fd + 1, &read_fds, nullptr, nullptr, &TimeoutVal);
    if (n < 0) {
        SAMPLE_PRT("snap select failed!");
        return HI_FAILURE;
    }
    if (n == 0) {
        SAMPLE_PRT("snap time out!");
        return HI_FAILURE;
    }
    VencFrame frame;
    switch (VencTakeFrame(VencChn, -1, &frame)) {
    case VencTake::empty:
        return HI_SUCCESS;
    case VencTake::failed:
        return HI_FAILURE;
    case VencTake::taken:
        break;
    }
    VENC_STREAM_S& stStream = frame.stream;
    HI_S32 result = HI_SUCCESS;
    if (bSave) {
        result = SaveWholePicture(&stStream);
    }
    // The stream goes back to the encoder on every path, or the channel stays full.
    const HI_S32 s32Ret = HI_MPI_VENC_ReleaseStream(VencChn, &stStream);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_ReleaseStream failed with %#x!", s32Ret);
        return HI_FAILURE;
    }
    return result;
}

} // namespace

HI_U32 SAMPLE_COMM_VENC_GetJpegBufSize(HI_U32 u32Width, HI_U32 u32Height)
{
    return AlignUp(u32Width, 16) * AlignUp(u32Height, 16);
}

HI_S32 SAMPLE_COMM_VENC_SnapStart(VENC_CHN VencChn, SIZE_S* pstSize, HI_BOOL bSupportDCF)
{
    if (pstSize == nullptr) {
        SAMPLE_PRT("%s: null ptr", __FUNCTION__);
        return HI_FAILURE;
    }
    PR_INFO("%d %d %d", gVideoDynamicsInfo.stEncoderInfo.EncodeSize[0], pstSize->u32Width,
            pstSize->u32Height);
    VENC_CHN_ATTR_S attr{};
    VENC_ATTR_S& v = attr.stVencAttr;
    v.enType = PT_JPEG;
    v.u32MaxPicWidth = pstSize->u32Width;
    v.u32MaxPicHeight = pstSize->u32Height;
    v.u32BufSize = SAMPLE_COMM_VENC_GetJpegBufSize(pstSize->u32Width, pstSize->u32Height);
    v.u32Profile = 0;
    v.bByFrame = HI_TRUE;
    v.u32PicWidth = pstSize->u32Width;
    v.u32PicHeight = pstSize->u32Height;
    v.stAttrJpege.bSupportDCF = bSupportDCF;
    v.stAttrJpege.stMPFCfg.u8LargeThumbNailNum = 0;
    v.stAttrJpege.enReceiveMode = VENC_PIC_RECEIVE_SINGLE;
    const HI_S32 s32Ret = HI_MPI_VENC_CreateChn(VencChn, &attr);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_CreateChn [%d] faild with %#x!", VencChn, s32Ret);
    }
    return s32Ret;
}

HI_S32 SAMPLE_COMM_VENC_SaveStream(FILE* pFd, VENC_STREAM_S* pstStream)
{
    for (HI_U32 i = 0; i < pstStream->u32PackCount; ++i) {
        const VENC_PACK_S& pack = pstStream->pstPack[i];
        if (pack.u32Offset > pack.u32Len) {
            return HI_FAILURE;
        }
        const size_t len = pack.u32Len - pack.u32Offset;
        if (std::fwrite(pack.pu8Addr + pack.u32Offset, 1, len, pFd) != len || std::fflush(pFd) != 0) {
            return HI_FAILURE;
        }
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_VENC_SnapProcess(VENC_CHN VencChn, HI_U32 SnapCnt, HI_BOOL bSaveJpg, HI_BOOL bSaveThm)
{
    const VENC_RECV_PIC_PARAM_S stRecvParam = {static_cast<HI_S32>(SnapCnt)};
    HI_S32 s32Ret = HI_MPI_VENC_StartRecvFrame(VencChn, &stRecvParam);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_StartRecvPic faild with%#x!", s32Ret);
        return HI_FAILURE;
    }
    // From here every failure stops reception again, so that the channel is idle
    // for the next snapshot.
    auto fail = [VencChn]() {
        HI_MPI_VENC_StopRecvFrame(VencChn);
        return HI_FAILURE;
    };
    const MPP_CHN_S stDestChn = {HI_ID_VENC, 0, VencChn};
    MPP_CHN_S stSrcChn;
    if (HI_MPI_SYS_GetBindbyDest(&stDestChn, &stSrcChn) == HI_SUCCESS && stSrcChn.enModId == HI_ID_VPSS) {
        VPSS_CHN_ATTR_S stVpssChnAttr;
        // Only a compressed processing channel needs the snapshot trigger.
        if (HI_MPI_VPSS_GetChnAttr(stSrcChn.s32DevId, stSrcChn.s32ChnId, &stVpssChnAttr) == HI_SUCCESS &&
            stVpssChnAttr.enCompressMode != COMPRESS_MODE_NONE) {
            PR_INFO("Set vpss snap ok");
            s32Ret = HI_MPI_VPSS_TriggerSnapFrame(stSrcChn.s32DevId, stSrcChn.s32ChnId, SnapCnt);
            if (s32Ret != HI_SUCCESS) {
                SAMPLE_PRT("call HI_MPI_VPSS_TriggerSnapFrame Grp = %d, ChanId = %d, SnapCnt = %d return "
                           "failed(0x%x)!",
                           stSrcChn.s32DevId, stSrcChn.s32ChnId, SnapCnt, s32Ret);
                return fail();
            }
        }
    }
    const HI_S32 fd = HI_MPI_VENC_GetFd(VencChn);
    if (fd < 0 || fd >= FD_SETSIZE) {
        SAMPLE_PRT("HI_MPI_VENC_GetFd faild with%#x!", fd);
        return fail();
    }
    (void)bSaveThm; // the embedded thumbnail is not used
    for (HI_U32 i = 0; i < SnapCnt; ++i) {
        if (TakeOnePicture(VencChn, fd, (bSaveJpg || bSaveThm) ? HI_TRUE : HI_FALSE) != HI_SUCCESS) {
            return fail();
        }
    }
    s32Ret = HI_MPI_VENC_StopRecvFrame(VencChn);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_StopRecvPic failed with %#x!", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}
