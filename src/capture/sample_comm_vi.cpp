// BT656 video input: the combo receiver on "/dev/hi_mipi", VI device 0, pipe 0 and
// channel 0, online into the processing group. Sizes come from the running video
// format; the channel attribute keeps its 1920x1080 template.
#include <fcntl.h>

#include <cstring>

#include "capture/sample_comm.h"
#include "capture/video_dynamics.h"
#include "platform/media/device_io.h"
#include "platform/media/mipi_rx.h"

namespace
{

// MipiRequest opens this node anew for every single request and closes it afterwards.
const char* kMipiDev = "/dev/hi_mipi";

// The receiver takes its image rectangle from the running size in gVideoDynamicsInfo, so that size
// must be set before SAMPLE_COMM_VI_StartVi. The devno of 0 is replaced by StartMipi with the
// configured MipiDev.
combo_dev_attr_t ReceiverAttr()
{
    combo_dev_attr_t a{};
    a.devno = 0;
    a.input_mode = INPUT_MODE_BT656;
    a.data_rate = MIPI_DATA_RATE_X1;
    a.img_rect = {0, 0, gVideoDynamicsInfo.stSize.u32Width, gVideoDynamicsInfo.stSize.u32Height};
    return a;
}

// Sets up an 8-bit BT656 UYVY progressive device with every AD channel id at -1. stSize follows
// the running format, while the sync timing, the BAS size and the WDR line count stay fixed at
// 1920x1080.
VI_DEV_ATTR_S DevAttr(WDR_MODE_E wdr)
{
    VI_DEV_ATTR_S a{};
    a.enIntfMode = VI_MODE_BT656;
    a.enWorkMode = VI_WORK_MODE_1Multiplex;
    a.au32ComponentMask[0] = 0x1FE00000;
    a.au32ComponentMask[1] = 0;
    a.enScanMode = VI_SCAN_PROGRESSIVE;
    for (HI_S32& id : a.as32AdChnId) {
        id = -1;
    }
    a.enDataSeq = VI_DATA_SEQ_UYVY;
    a.stSynCfg = {VI_VSYNC_PULSE, 0, 1, 0, 1, 0, {0, 1920, 0, 0, 1080, 0, 0, 0, 0}};
    a.enInputDataType = VI_DATA_TYPE_YUV;
    a.bDataReverse = HI_FALSE;
    a.stSize = gVideoDynamicsInfo.stSize;
    a.stBasAttr = {{1920, 1080}, 0, 0};
    a.stWDRAttr = {wdr, 1080};
    a.enDataRate = DATA_RATE_X1;
    return a;
}

// The pipe bypasses the ISP with YUV skip and has noise reduction and sharpening off. Its maximum
// size follows the running format in gVideoDynamicsInfo.
VI_PIPE_ATTR_S PipeAttr()
{
    VI_PIPE_ATTR_S a{};
    a.enPipeBypassMode = VI_PIPE_BYPASS_NONE;
    a.bYuvSkip = HI_TRUE;
    a.bIspBypass = HI_TRUE;
    a.u32MaxW = gVideoDynamicsInfo.stSize.u32Width;
    a.u32MaxH = gVideoDynamicsInfo.stSize.u32Height;
    a.enPixFmt = PIXEL_FORMAT_YVU_SEMIPLANAR_422;
    a.enCompressMode = COMPRESS_MODE_NONE;
    a.enBitWidth = DATA_BITWIDTH_8;
    a.bNrEn = HI_FALSE;
    a.stNrAttr = {PIXEL_FORMAT_YVU_SEMIPLANAR_420, DATA_BITWIDTH_8, 0, COMPRESS_MODE_NONE};
    a.bSharpenEn = HI_FALSE;
    a.stFrameRate = {-1, -1};
    a.bDiscardProPic = HI_FALSE;
    return a;
}

// Only the size is fixed. Pixel format, dynamic range, video format and compression are copied
// from the channel info, which SAMPLE_COMM_VI_GetBt656Config fills.
VI_CHN_ATTR_S ChnAttr(const SAMPLE_CHN_INFO_S& c)
{
    VI_CHN_ATTR_S a{};
    a.stSize = {1920, 1080};
    a.enPixelFormat = c.enPixFormat;
    a.enDynamicRange = c.enDynamicRange;
    a.enVideoFormat = c.enVideoFormat;
    a.enCompressMode = c.enCompressMode;
    a.stFrameRate = {-1, -1};
    return a;
}

// One receiver request on a freshly opened node: 0, or -1 (open failure printed).
int MipiRequest(unsigned long request, void* arg)
{
    const int fd = DeviceIo_Open(kMipiDev, O_RDWR);
    if (fd < 0) {
        SAMPLE_PRT("open hi_mipi dev failed");
        return -1;
    }
    // Any nonzero ioctl result becomes -1, so callers cannot tell one driver error from another.
    // Ioctl failures are printed by the caller, not here.
    const int ret = DeviceIo_Ioctl(fd, request, arg);
    DeviceIo_Close(fd);
    return ret == 0 ? 0 : -1;
}

// The requests run in a fixed order: lane mode 0, receiver clock on, receiver reset, sensor clock
// on, attributes, receiver unreset, sensor unreset. The attributes are written while the receiver
// is held in reset. The function returns at the first failing request.
HI_S32 StartMipi(const SAMPLE_VI_INFO_S& vi)
{
    lane_divide_mode_t hs_mode = 0;
    if (MipiRequest(HI_MIPI_SET_HS_MODE, &hs_mode) != 0) {
        SAMPLE_PRT("SAMPLE_COMM_VI_SetMipiHsMode failed!");
        return HI_FAILURE;
    }
    combo_dev_t dev = static_cast<combo_dev_t>(vi.stSnsInfo.MipiDev);
    if (MipiRequest(HI_MIPI_ENABLE_MIPI_CLOCK, &dev) != 0) {
        SAMPLE_PRT("MIPI_ENABLE_CLOCK %d failed", dev);
        return HI_FAILURE;
    }
    if (MipiRequest(HI_MIPI_RESET_MIPI, &dev) != 0) {
        SAMPLE_PRT("RESET_MIPI %d failed", dev);
        return HI_FAILURE;
    }
    // The same s32BusId serves as both the sensor clock source here and the sensor reset source
    // below.
    sns_clk_source_t clk = static_cast<sns_clk_source_t>(vi.stSnsInfo.s32BusId);
    if (MipiRequest(HI_MIPI_ENABLE_SENSOR_CLOCK, &clk) != 0) {
        SAMPLE_PRT("HI_MIPI_ENABLE_SENSOR_CLOCK failed");
        return HI_FAILURE;
    }
    // No sensor reset for a BT656 input.
    PR_INFO("============= MipiDev %d, SetMipiAttr enWDRMode: %d", dev, vi.stDevInfo.enWDRMode);
    combo_dev_attr_t attr = ReceiverAttr();
    attr.devno = dev;
    if (MipiRequest(HI_MIPI_SET_DEV_ATTR, &attr) != 0) {
        SAMPLE_PRT("MIPI_SET_DEV_ATTR failed");
        return HI_FAILURE;
    }
    if (MipiRequest(HI_MIPI_UNRESET_MIPI, &dev) != 0) {
        SAMPLE_PRT("UNRESET_MIPI %d failed", dev);
        return HI_FAILURE;
    }
    sns_rst_source_t rst = static_cast<sns_rst_source_t>(vi.stSnsInfo.s32BusId);
    if (MipiRequest(HI_MIPI_UNRESET_SENSOR, &rst) != 0) {
        SAMPLE_PRT("HI_MIPI_UNRESET_SENSOR failed");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Reverses StartMipi: the receiver is put back into reset, then its clock is turned off.
HI_S32 StopMipi(const SAMPLE_VI_INFO_S& vi)
{
    combo_dev_t dev = static_cast<combo_dev_t>(vi.stSnsInfo.MipiDev);
    if (MipiRequest(HI_MIPI_RESET_MIPI, &dev) != 0) {
        SAMPLE_PRT("RESET_MIPI %d failed", dev);
        return HI_FAILURE;
    }
    if (MipiRequest(HI_MIPI_DISABLE_MIPI_CLOCK, &dev) != 0) {
        SAMPLE_PRT("MIPI_DISABLE_CLOCK %d failed", dev);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Reads, changes and writes back the system-wide VI-VPSS mode table. Only the entry of the first
// pipe changes, and only when its index is in range. With an out-of-range pipe such as -1, the
// table is still written back unchanged.
HI_S32 SetViVpssMode(const SAMPLE_VI_CONFIG_S& cfg)
{
    VI_VPSS_MODE_S mode;
    HI_S32 s32Ret = HI_MPI_SYS_GetVIVPSSMode(&mode);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("Get VI-VPSS mode Param failed with %#x!", s32Ret);
        return HI_FAILURE;
    }
    const SAMPLE_PIPE_INFO_S& p = cfg.astViInfo[0].stPipeInfo;
    const VI_PIPE pipe = p.aPipe[0];
    if (pipe >= 0 && pipe < VI_MAX_PIPE_NUM) {
        mode.aenMode[pipe] = p.enMastPipeMode;
    }
    s32Ret = HI_MPI_SYS_SetVIVPSSMode(&mode);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("Set VI-VPSS mode Param failed with %#x!", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

bool PipeUsed(VI_PIPE p)
{
    // The cast to HI_U32 turns -1 into 4294967295, so one comparison rejects both negative ids and
    // ids of 2 and up.
    return static_cast<HI_U32>(p) < 2;
} // -1 (or 2 and up) names no pipe

bool VpssOffline(VI_VPSS_MODE_E m)
{
    // The channel is enabled and disabled only in these three offline modes. The
    // VI_ONLINE_VPSS_ONLINE mode set by SAMPLE_COMM_VI_GetBt656Config never enables it.
    return m == VI_OFFLINE_VPSS_OFFLINE || m == VI_ONLINE_VPSS_OFFLINE || m == VI_PARALLEL_VPSS_OFFLINE;
}

// Binds the pipes to the device, creates and starts them and sets up the
// channel; on failure undoes what it started and returns -1.
HI_S32 CreateSingleVi(const SAMPLE_VI_INFO_S& vi)
{
    const VI_DEV dev = vi.stDevInfo.ViDev;
    VI_DEV_BIND_PIPE_S bind{};
    // Used pipes are listed in aPipe order. With the BT656 config of {0, -1}, exactly pipe 0 is
    // bound.
    for (VI_PIPE p : vi.stPipeInfo.aPipe) {
        if (PipeUsed(p)) {
            bind.PipeId[bind.u32Num++] = p;
        }
    }
    HI_S32 s32Ret = HI_MPI_VI_SetDevBindPipe(dev, &bind);
    // Marks pipes that were both created and started, so the cleanup below stops and destroys only
    // those. A pipe whose start fails is destroyed at once and stays false.
    bool created[2] = {false, false};
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VI_SetDevBindPipe failed with %#x!", s32Ret);
    }
    // Checking s32Ret in the loop condition skips pipe creation entirely when the bind failed.
    for (int i = 0; i < 2 && s32Ret == HI_SUCCESS; ++i) {
        const VI_PIPE p = vi.stPipeInfo.aPipe[i];
        if (!PipeUsed(p)) {
            continue;
        }
        VI_PIPE_ATTR_S attr = PipeAttr();
        attr.enCompressMode = COMPRESS_MODE_NONE;
        s32Ret = HI_MPI_VI_CreatePipe(p, &attr);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VI_CreatePipe failed with %#x!", s32Ret);
            break;
        }
        s32Ret = HI_MPI_VI_StartPipe(p);
        if (s32Ret != HI_SUCCESS) {
            HI_MPI_VI_DestroyPipe(p);
            SAMPLE_PRT("HI_MPI_VI_StartPipe failed with %#x!", s32Ret);
            break;
        }
        created[i] = true;
    }
    const VI_PIPE pipe0 = vi.stPipeInfo.aPipe[0];
    // The channel is set on the first pipe only. If that pipe is unused, this step is skipped and
    // the call still succeeds.
    if (s32Ret == HI_SUCCESS && PipeUsed(pipe0)) {
        VI_CHN_ATTR_S attr = ChnAttr(vi.stChnInfo);
        s32Ret = HI_MPI_VI_SetChnAttr(pipe0, vi.stChnInfo.ViChn, &attr);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VI_SetChnAttr failed with %#x!", s32Ret);
        } else if (VpssOffline(vi.stPipeInfo.enMastPipeMode)) {
            s32Ret = HI_MPI_VI_EnableChn(pipe0, vi.stChnInfo.ViChn);
            if (s32Ret != HI_SUCCESS) {
                SAMPLE_PRT("HI_MPI_VI_EnableChn failed with %#x!", s32Ret);
            }
        }
    }
    if (s32Ret == HI_SUCCESS) {
        return HI_SUCCESS;
    }
    for (int i = 0; i < 2; ++i) {
        if (created[i]) {
            HI_MPI_VI_StopPipe(vi.stPipeInfo.aPipe[i]);
            HI_MPI_VI_DestroyPipe(vi.stPipeInfo.aPipe[i]);
        }
    }
    // Also disables the device that SAMPLE_COMM_VI_StartVi enabled just before this call.
    HI_MPI_VI_DisableDev(dev);
    SAMPLE_PRT("SAMPLE_COMM_VI_CreateSingleVi failed !");
    return HI_FAILURE;
}

} // namespace

HI_VOID SAMPLE_COMM_VI_GetSensorInfo(SAMPLE_VI_CONFIG_S* pstViConfig)
{
    if (pstViConfig == nullptr) {
        return;
    }
    // Writes a fixed BT656 sensor entry into VI 0. A null config is ignored silently.
    pstViConfig->astViInfo[0].stSnsInfo = {BT656_2M_30FPS_8BIT, 0, 0, 0};
}

HI_S32 SAMPLE_COMM_VI_GetSizeBySensor(HI_S32 enMode, PIC_SIZE_E* penSize)
{
    // Only BT656_2M_30FPS_8BIT maps to a size, PIC_1080P. Any other mode or a null pointer fails
    // and leaves *penSize untouched.
    if (penSize == nullptr || enMode != BT656_2M_30FPS_8BIT) {
        return HI_FAILURE;
    }
    *penSize = PIC_1080P;
    return HI_SUCCESS;
}

// The whole config is zeroed first, so every entry other than VI 0 stays at its zero value. Pipe 1
// is set to -1 so that PipeUsed skips it.
HI_VOID SAMPLE_COMM_VI_GetBt656Config(SAMPLE_VI_CONFIG_S* pstViConfig)
{
    if (pstViConfig == nullptr) {
        return;
    }
    *pstViConfig = {};
    SAMPLE_COMM_VI_GetSensorInfo(pstViConfig);
    SAMPLE_VI_INFO_S& vi = pstViConfig->astViInfo[0];
    vi.stDevInfo = {0, WDR_MODE_NONE};
    vi.stPipeInfo.aPipe[0] = 0;
    vi.stPipeInfo.aPipe[1] = -1;
    vi.stPipeInfo.enMastPipeMode = VI_ONLINE_VPSS_ONLINE;
    vi.stChnInfo = {0, PIXEL_FORMAT_YVU_SEMIPLANAR_420, DYNAMIC_RANGE_SDR8, VIDEO_FORMAT_LINEAR,
                    COMPRESS_MODE_NONE};
    pstViConfig->as32WorkingViId[0] = 0;
    pstViConfig->s32WorkingViNum = 1;
}

// Only astViInfo[0] is started; s32WorkingViNum is not read. The order is receiver, VI-VPSS mode,
// device attributes, device enable, then pipes and channel.
HI_S32 SAMPLE_COMM_VI_StartVi(SAMPLE_VI_CONFIG_S* pstViConfig)
{
    if (pstViConfig == nullptr) {
        SAMPLE_PRT("%s: null ptr", __FUNCTION__);
        return HI_FAILURE;
    }
    const SAMPLE_VI_INFO_S& vi = pstViConfig->astViInfo[0];
    if (StartMipi(vi) != HI_SUCCESS) {
        SAMPLE_PRT("SAMPLE_COMM_VI_StartMIPI failed!");
        return HI_FAILURE;
    }
    if (SetViVpssMode(*pstViConfig) != HI_SUCCESS) {
        return HI_FAILURE;
    }
    const VI_DEV dev = vi.stDevInfo.ViDev;
    VI_DEV_ATTR_S devAttr = DevAttr(vi.stDevInfo.enWDRMode);
    HI_S32 s32Ret = HI_MPI_VI_SetDevAttr(dev, &devAttr);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VI_SetDevAttr failed with %#x!", s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VI_EnableDev(dev);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VI_EnableDev failed with %#x!", s32Ret);
        return HI_FAILURE;
    }
    if (CreateSingleVi(vi) != HI_SUCCESS) {
        SAMPLE_PRT("SAMPLE_COMM_VI_CreateVi failed!");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Tears down in reverse: channel (offline modes only), pipes, device, receiver. The VI call
// results are ignored so teardown goes on, and only StopMipi decides the returned result.
HI_S32 SAMPLE_COMM_VI_StopVi(SAMPLE_VI_CONFIG_S* pstViConfig)
{
    if (pstViConfig == nullptr) {
        SAMPLE_PRT("%s: null ptr", __FUNCTION__);
        return HI_FAILURE;
    }
    const SAMPLE_VI_INFO_S& vi = pstViConfig->astViInfo[0];
    if (VpssOffline(vi.stPipeInfo.enMastPipeMode) && PipeUsed(vi.stPipeInfo.aPipe[0])) {
        HI_MPI_VI_DisableChn(vi.stPipeInfo.aPipe[0], vi.stChnInfo.ViChn);
    }
    for (VI_PIPE p : vi.stPipeInfo.aPipe) {
        if (PipeUsed(p)) {
            HI_MPI_VI_StopPipe(p);
            HI_MPI_VI_DestroyPipe(p);
        }
    }
    HI_MPI_VI_DisableDev(vi.stDevInfo.ViDev);
    if (StopMipi(vi) != HI_SUCCESS) {
        SAMPLE_PRT("SAMPLE_COMM_VI_StopMIPI failed !");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}
