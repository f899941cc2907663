// Media system and video-buffer pools, picture sizes, VPSS-to-encoder binds.
#include <sys/time.h>

#include <array>

#include "capture/align_up.h"
#include "capture/sample_comm.h"
#include "capture/video_path.h"

namespace
{

// Indexed by PIC_SIZE_E, so the entries must follow the enum order; PIC_360P and PIC_640x360 share
// 640x360, and the last entry, 480x288, is PIC_720H_P.
constexpr std::array<SIZE_S, PIC_BUTT> kPicSizes = {{
    {352, 288},   {640, 360},   {640, 480},   {640, 360},   {720, 576},   {720, 480},
    {1280, 720},  {1920, 1080}, {2304, 1296}, {2592, 1520}, {2592, 1536}, {2592, 1944},
    {2688, 1520}, {2688, 1536}, {2688, 1944}, {2716, 1524}, {3840, 2160}, {4096, 2160},
    {3000, 3000}, {4000, 3000}, {7680, 4320}, {3840, 8640}, {480, 288},
}};

const HI_U32 kCommPoolUser = 4;

} // namespace

HI_U64 SAMPLE_COMM_SYS_WallClockUs(HI_VOID)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Seconds are scaled to microseconds and then added: 2 s and 500 µs give 2000500.
    return static_cast<HI_U64>(tv.tv_sec) * 1000000ull + static_cast<HI_U64>(tv.tv_usec);
}

HI_S32 SAMPLE_COMM_SYS_GetPicSize(PIC_SIZE_E enPicSize, SIZE_S* pstSize)
{
    const int i = static_cast<int>(enPicSize);
    // A null output or an index outside the table is refused before the table is read.
    if (pstSize == nullptr || i < 0 || i >= PIC_BUTT) {
        return HI_FAILURE;
    }
    *pstSize = kPicSizes[i];
    return HI_SUCCESS;
}

HI_U64 COMMON_GetPicBufferConfig(HI_U32 u32Width, HI_U32 u32Height)
{
    // For 1280x720 this gives 1280 * 720 * 3 / 2 = 1382400 bytes; for 480x288 it gives 207360.
    const HI_U64 stride = AlignUp(u32Width, 8);
    return stride * AlignUp(u32Height, 2) * 3 / 2;
}

HI_VOID SAMPLE_COMM_SYS_GetVideoVbConfig(VB_CONFIG_S* pstVbConfig)
{
    if (pstVbConfig == nullptr) {
        return;
    }
    *pstVbConfig = {};
    pstVbConfig->u32MaxPoolCnt = 128;
    // The three sizes fill pools 0, 1 and 2 in this order, with every other pool left zero.
    const std::array<PIC_SIZE_E, 3> pools = {PIC_720P, PIC_720H_P, PIC_360P};
    for (size_t i = 0; i < pools.size(); ++i) {
        SIZE_S s{};
        // The result is not checked, since all three sizes are inside the table.
        SAMPLE_COMM_SYS_GetPicSize(pools[i], &s);
        pstVbConfig->astCommPool[i].u64BlkSize = COMMON_GetPicBufferConfig(s.u32Width, s.u32Height);
        pstVbConfig->astCommPool[i].u32BlkCnt = 3;
    }
}

HI_S32 SAMPLE_COMM_SYS_Init(VB_CONFIG_S* pstVbConfig)
{
    // A second init replaces the first; both calls work whether or not it was up.
    HI_MPI_SYS_Exit();
    // Both exits run before the null check, so even a refused call leaves the system and pools
    // down.
    HI_MPI_VB_Exit();
    if (pstVbConfig == nullptr) {
        SAMPLE_PRT("input parameter is null, it is invaild!");
        return HI_FAILURE;
    }
    if (HI_MPI_VB_SetConfig(pstVbConfig) != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VB_SetConf failed!");
        return HI_FAILURE;
    }
    if (HI_MPI_VB_Init() != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VB_Init failed!");
        return HI_FAILURE;
    }
    if (HI_MPI_SYS_Init() != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_SYS_Init failed!");
        // When the system fails to start, the pools just set up are released again.
        HI_MPI_VB_Exit();
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_VOID SAMPLE_COMM_SYS_Exit(HI_VOID)
{
    // The stream thread uses the encoders; it goes before the system does, and
    // nothing may bring it back.
    SAMPLE_COMM_VIDEO_StopRestarts();
    SAMPLE_COMM_VENC_StopGetStream();
    // The system goes first, then the common pools held for module user 4, then the pool manager
    // itself.
    HI_MPI_SYS_Exit();
    HI_MPI_VB_ExitModCommPool(kCommPoolUser);
    HI_MPI_VB_Exit();
}

namespace
{

HI_S32 VpssVencBind(bool bind, VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VENC_CHN VencChn, const char* func)
{
    const MPP_CHN_S src = {HI_ID_VPSS, VpssGrp, VpssChn};
    // The encoder side always uses device 0, with the encoder channel as its channel.
    const MPP_CHN_S dst = {HI_ID_VENC, 0, VencChn};
    const HI_S32 s32Ret = bind ? HI_MPI_SYS_Bind(&src, &dst) : HI_MPI_SYS_UnBind(&src, &dst);
    if (s32Ret != HI_SUCCESS) {
        PR_ERR("%s failed at %s: LINE: %d with %#x!",
               bind ? "HI_MPI_SYS_Bind(VPSS-VENC)" : "HI_MPI_SYS_UnBind(VPSS-VENC)", func, __LINE__, s32Ret);
    }
    // The platform code is returned unchanged, not folded into -1.
    return s32Ret;
}

} // namespace

HI_S32 SAMPLE_COMM_VPSS_Bind_VENC(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VENC_CHN VencChn)
{
    return VpssVencBind(true, VpssGrp, VpssChn, VencChn, __FUNCTION__);
}

HI_S32 SAMPLE_COMM_VPSS_UnBind_VENC(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VENC_CHN VencChn)
{
    return VpssVencBind(false, VpssGrp, VpssChn, VencChn, __FUNCTION__);
}
