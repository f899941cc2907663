/*
 * Builds and tears down the video path: the video input, a processing group laid out by input
 * width, two H.264 encoders and a JPEG channel bound to its channels, and the stream thread.
 * Start, Stop, Rebuild and Snapshot hold s_path.lock, and StartLocked and StopLocked expect it
 * held. A restarter thread is woken by the stream-fault hook, waits a back-off and rebuilds for
 * the input recorded in gVideoDynamicsInfo. The restarter's mutex is never held while the path
 * lock is taken.
 */
#include "capture/video_path.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "capture/capture_hooks.h"
#include "platform/thread_name.h"

// Until the first layout, these name channels 2 and 1 for the encoders, and StopLocked disables
// whatever VpssChn holds.
VideoDynamicsInfo gVideoDynamicsInfo = {
    PIC_1080P, {1920, 1080}, {25, 25}, {1280, 720, {2, 1}, {PIC_720P, PIC_360P}}, 0};

namespace
{

const VPSS_GRP kGrp = 0;
const VENC_CHN kSnapChn = 2;
// Output rate of every physical channel, and the target half of the recorded stFrameRate.
const HI_S32 kDstFrameRate = 25;

// The wait runs 1, 2, 4, 8, 16, 30, 30 ... seconds through SAMPLE_COMM_VIDEO_NextRestartWait.
const unsigned kFirstBackoffS = 1;
const unsigned kMaxBackoffS = 30;

// Brings the path back after the stream thread ended on a fault: waits the
// back-off, then rebuilds for the same input. The back-off doubles while
// rebuilt paths give no frame, and starts again at 1 s once one did.
struct Restarter {
    std::mutex mu;
    std::condition_variable cv;
    std::thread thread;
    bool stop = false;
    // Set by each fault and cleared just before a rebuild, so faults reported during one wait lead
    // to a single rebuild.
    bool pending = false;
    const char* why = "";
    // Wait before the next rebuild. A fault from a stream that had frames resets it to
    // kFirstBackoffS.
    unsigned backoff_s = kFirstBackoffS;
    unsigned attempts = 0;
};

struct VideoPathCtl {
    std::mutex lock; // snapshot against start, stop and rebuild
    SAMPLE_VI_CONFIG_S stViConfig{};
    Restarter restart;
};

VideoPathCtl s_path;

// Every channel, physical or extended, gives uncompressed linear 4:2:0 SDR pictures.
template <class Attr> Attr PictureAttr(HI_U32 w, HI_U32 h)
{
    Attr a{};
    a.u32Width = w;
    a.u32Height = h;
    a.enVideoFormat = VIDEO_FORMAT_LINEAR;
    a.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    a.enDynamicRange = DYNAMIC_RANGE_SDR8;
    a.enCompressMode = COMPRESS_MODE_NONE;
    return a;
}

// Reads the source rate from gVideoDynamicsInfo, so StartLocked must record it first.
VPSS_CHN_ATTR_S PhyChnAttr(HI_U32 w, HI_U32 h)
{
    VPSS_CHN_ATTR_S a = PictureAttr<VPSS_CHN_ATTR_S>(w, h);
    a.enChnMode = VPSS_CHN_MODE_USER;
    a.stFrameRate = {gVideoDynamicsInfo.stFrameRate.s32SrcFrameRate, kDstFrameRate};
    a.stAspectRatio.enMode = ASPECT_RATIO_NONE;
    return a;
}

VPSS_EXT_CHN_ATTR_S ExtChnAttr(HI_U32 w, HI_U32 h)
{
    VPSS_EXT_CHN_ATTR_S a = PictureAttr<VPSS_EXT_CHN_ATTR_S>(w, h);
    // Extended channels scale from physical channel 1, which the SD layout enables at 480x288.
    a.s32BindChn = 1;
    a.stFrameRate = {-1, -1};
    return a;
}

// SD extras after the group start: extended channels 4 (720p) and 5 (360p) from
// channel 1, and the crop on channels 1 and 4.
HI_S32 StartSdExtras()
{
    const struct {
        VPSS_CHN chn;
        HI_U32 w, h;
    } exts[] = {{4, 1280, 720}, {5, 640, 360}};
    for (const auto& x : exts) {
        VPSS_EXT_CHN_ATTR_S ext = ExtChnAttr(x.w, x.h);
        HI_S32 s32Ret = HI_MPI_VPSS_SetExtChnAttr(kGrp, x.chn, &ext);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VPSS_SetExtChnAttr failed. s32Ret: 0x%x !", s32Ret);
            return HI_FAILURE;
        }
        s32Ret = HI_MPI_VPSS_EnableChn(kGrp, x.chn);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VPSS_EnableChn failed. s32Ret: 0x%x !", s32Ret);
            return HI_FAILURE;
        }
    }
    VPSS_CROP_INFO_S crop{};
    crop.bEnable = HI_TRUE;
    crop.enCropCoordinate = VPSS_CROP_ABS_COOR;
    crop.stCropRect = {8, 0, 928, 272};
    // Both channels get the same rectangle, after the extended channels are enabled.
    for (VPSS_CHN chn : {1, 4}) {
        const HI_S32 s32Ret = HI_MPI_VPSS_SetChnCrop(kGrp, chn, &crop);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VPSS_SetGrpCrop. s32Ret: 0x%x !", s32Ret);
            return HI_FAILURE;
        }
    }
    return HI_SUCCESS;
}

// Runs on the stream thread through the fault hook. It only records the fault and wakes
// RestartLoop, which does the rebuild.
void OnStreamFault(const char* why, HI_BOOL had_frames)
{
    Restarter& r = s_path.restart;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        if (had_frames == HI_TRUE) {
            r.backoff_s = kFirstBackoffS;
        }
        r.pending = true;
        r.why = why;
    }
    r.cv.notify_all();
}

// Declared ahead because RestartLoop, defined first, rebuilds through them.
HI_S32 StartLocked(HI_U32 u32Width, HI_U32 u32Height, HI_S32 s32SrcFrameRate);
HI_VOID StopLocked();

void RestartLoop()
{
    plat_thread_name("video_restart");
    Restarter& r = s_path.restart;
    std::unique_lock<std::mutex> lk(r.mu);
    for (;;) {
        // The predicate makes a notify that came before this wait still count.
        r.cv.wait(lk, [&] { return r.stop || r.pending; });
        if (r.stop) {
            return;
        }
        const unsigned wait_s = r.backoff_s;
        // The next wait is computed before the rebuild. A failure reported with no frames then
        // keeps the longer value: after the 1 s attempt fails, the next wait is 2 s.
        r.backoff_s = SAMPLE_COMM_VIDEO_NextRestartWait(r.backoff_s);
        ++r.attempts;
        PR_WARN("video path restart %u in %u s (%s)", r.attempts, wait_s, r.why);
        // Returns true only when stop is set, so StopRestarts can cut a back-off short.
        if (r.cv.wait_for(lk, std::chrono::seconds(wait_s), [&] { return r.stop; })) {
            return;
        }
        // Cleared before the rebuild, so a fault reported by the rebuilt stream schedules another
        // attempt.
        r.pending = false;
        // r.mu is released for the rebuild so the fault hook and StopRestarts can still take it
        // meanwhile.
        lk.unlock();
        {
            std::lock_guard<std::mutex> path(s_path.lock);
            // Read under the path lock, because Rebuild may have recorded a new input.
            const HI_U32 w = gVideoDynamicsInfo.stSize.u32Width;
            const HI_U32 h = gVideoDynamicsInfo.stSize.u32Height;
            const HI_S32 rate = gVideoDynamicsInfo.stFrameRate.s32SrcFrameRate;
            StopLocked();
            if (StartLocked(w, h, rate) != HI_SUCCESS) {
                // No stream thread to report again: the next attempt is due.
                OnStreamFault("restart failed", HI_FALSE);
            }
        }
        lk.lock();
    }
}

void StartRestarter()
{
    Restarter& r = s_path.restart;
    std::lock_guard<std::mutex> lk(r.mu);
    // A second Start finds the thread running and neither resets the back-off nor starts another
    // thread.
    if (r.thread.joinable()) {
        return;
    }
    r.stop = false;
    r.pending = false;
    r.backoff_s = kFirstBackoffS;
    r.attempts = 0;
    // The hook is installed before the thread exists. A fault reported first only sets pending,
    // which the loop's first wait sees.
    SAMPLE_COMM_VENC_SetStreamFaultHook(OnStreamFault);
    r.thread = std::thread(RestartLoop);
}

HI_S32 StartLocked(HI_U32 u32Width, HI_U32 u32Height, HI_S32 s32SrcFrameRate)
{
    // Recorded first: the video input attributes and PhyChnAttr read these values.
    gVideoDynamicsInfo.stSize = {u32Width, u32Height};
    gVideoDynamicsInfo.stFrameRate = {s32SrcFrameRate, kDstFrameRate};
    SAMPLE_COMM_VI_GetBt656Config(&s_path.stViConfig);
    const HI_S32 s32Ret = SAMPLE_COMM_VI_StartVi(&s_path.stViConfig);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("start vi failed.s32Ret:0x%x !", s32Ret);
        return HI_FAILURE;
    }
    // A failed layout is not retried: the encoders still start and bind to the
    // channels VpssChn names.
    SAMPLE_COMM_VIDEO_SetVpssLayout();
    // Encoders that did not all start leave no half path behind: what did
    // start is stopped and the caller (or the next restart) tries again.
    if (SAMPLE_COMM_VIDEO_StartVenc() != HI_SUCCESS) {
        SAMPLE_PRT("start venc path failed, video path stopped");
        // Reached after the video input and the group started, so they are torn down again.
        StopLocked();
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_VOID StopLocked()
{
    // The stream thread is stopped first, then the overlays, then the binds, before the encoders
    // and group it reads from are stopped.
    SAMPLE_COMM_VENC_StopGetStream();
    RAVU_APP_Video_Hide_Osd();
    for (VENC_CHN chn = 0; chn <= kSnapChn; ++chn) {
        const MPP_CHN_S dst = {HI_ID_VENC, 0, chn};
        MPP_CHN_S src{};
        // Each bind is looked up rather than assumed, so a start that bound only some channels is
        // still undone.
        if (HI_MPI_SYS_GetBindbyDest(&dst, &src) == HI_SUCCESS) {
            SAMPLE_COMM_VPSS_UnBind_VENC(kGrp, src.s32ChnId, chn);
        }
    }
    for (VENC_CHN chn = 0; chn <= kSnapChn; ++chn) {
        SAMPLE_COMM_VENC_Stop(chn);
    }
    // Return codes are ignored so the teardown always runs to the video input.
    HI_MPI_VPSS_DisableChn(kGrp, gVideoDynamicsInfo.stEncoderInfo.VpssChn[0]);
    HI_MPI_VPSS_DisableChn(kGrp, gVideoDynamicsInfo.stEncoderInfo.VpssChn[1]);
    HI_MPI_VPSS_StopGrp(kGrp);
    HI_MPI_VPSS_DestroyGrp(kGrp);
    SAMPLE_COMM_VI_StopVi(&s_path.stViConfig);
}

} // namespace

HI_S32 SAMPLE_COMM_VIDEO_SetVpssLayout(HI_VOID)
{
    const HI_U32 w = gVideoDynamicsInfo.stSize.u32Width;
    PR_INFO("gVideoDynamicsInfo.stSize.u32Width %d", w);
    // For example, 960 selects SD and 1280 selects HD. Any other width, such as 1024, starts the
    // group with no channel enabled and keeps the old VpssChn and EncodeSize.
    const bool sd = w == 720 || w == 960;
    const bool hd = w == 1280 || w == 1920;

    VPSS_GRP_ATTR_S grp{};
    grp.u32MaxW = gVideoDynamicsInfo.stSize.u32Width;
    grp.u32MaxH = gVideoDynamicsInfo.stSize.u32Height;
    grp.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    grp.enDynamicRange = DYNAMIC_RANGE_SDR8;
    grp.stFrameRate = {-1, -1};
    grp.bNrEn = HI_FALSE;

    HI_BOOL enable[VPSS_MAX_PHY_CHN] = {HI_FALSE, HI_FALSE, HI_FALSE};
    VPSS_CHN_ATTR_S chn[VPSS_MAX_PHY_CHN] = {};
    if (sd) {
        PR_INFO("SD");
        enable[1] = HI_TRUE;
        chn[1] = PhyChnAttr(480, 288);
    } else if (hd) {
        enable[1] = HI_TRUE;
        chn[1] = PhyChnAttr(640, 360);
        enable[2] = HI_TRUE;
        chn[2] = PhyChnAttr(1280, 720);
    }
    HI_S32 s32Ret = SAMPLE_COMM_VPSS_Start(kGrp, enable, &grp, chn);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("start vpss group failed. s32Ret: 0x%x !", s32Ret);
        return HI_FAILURE;
    }
    if (sd && StartSdExtras() != HI_SUCCESS) {
        return HI_FAILURE;
    }
    VideoEncoderInfo& enc = gVideoDynamicsInfo.stEncoderInfo;
    if (sd || hd) {
        // SD: main from extended channel 4 (1280x720), sub from 5 (640x360). HD: main from channel
        // 2 (1280x720), sub from channel 1 (640x360).
        enc.VpssChn[0] = sd ? 4 : 2;
        enc.VpssChn[1] = sd ? 5 : 1;
        enc.EncodeSize[0] = PIC_720P;
        enc.EncodeSize[1] = PIC_360P;
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_VIDEO_StartVenc(HI_VOID)
{
    VideoEncoderInfo& enc = gVideoDynamicsInfo.stEncoderInfo;
    VENC_GOP_ATTR_S gop{};
    gop.enGopMode = VENC_GOPMODE_NORMALP;
    gop.stNormalP.s32IPQpDelta = 2;
    // The encoder channel number also indexes EncodeSize: 0 is main, 1 is sub.
    for (VENC_CHN chn : {0, 1}) {
        const HI_S32 s32Ret =
            SAMPLE_COMM_VENC_Start(chn, PT_H264, enc.EncodeSize[chn], SAMPLE_RC_CBR, 0, HI_TRUE, &gop);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("start venc failed. s32Ret: 0x%x !", s32Ret);
            return HI_FAILURE;
        }
    }
    SIZE_S snap{};
    // The JPEG channel is sized from the main stream's size. Its failure is only printed, and the
    // binds still run.
    HI_S32 s32Ret = SAMPLE_COMM_SYS_GetPicSize(enc.EncodeSize[0], &snap);
    if (s32Ret == HI_SUCCESS) {
        s32Ret = SAMPLE_COMM_VENC_SnapStart(kSnapChn, &snap, HI_FALSE);
    }
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("Venc Start failed for %#x!", s32Ret);
    }
    const struct {
        VPSS_CHN vpss;
        VENC_CHN venc;
    } binds[] = {{enc.VpssChn[0], 0}, {enc.VpssChn[1], 1}, {enc.VpssChn[0], kSnapChn}};
    for (const auto& b : binds) {
        s32Ret = SAMPLE_COMM_VPSS_Bind_VENC(kGrp, b.vpss, b.venc);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("Venc bind Vpss failed. s32Ret: 0x%x !", s32Ret);
            return HI_FAILURE;
        }
    }
    PR_INFO("SAMPLE_COMM_VPSS_Bind_VENC %d", enc.VpssChn[0]);
    VENC_CHN chns[2] = {0, 1};
    // Only channels 0 and 1 are drained here. The JPEG channel is read by
    // SAMPLE_COMM_VIDEO_Snapshot.
    if (SAMPLE_COMM_VENC_StartGetStream(chns, 2) != HI_SUCCESS) {
        SAMPLE_PRT("Get venc stream failed!");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_VIDEO_Start(HI_U32 u32Width, HI_U32 u32Height, HI_S32 s32SrcFrameRate)
{
    // Called outside the path lock, which the restarter takes during its rebuilds.
    StartRestarter();
    std::lock_guard<std::mutex> lk(s_path.lock);
    return StartLocked(u32Width, u32Height, s32SrcFrameRate);
}

HI_U32 SAMPLE_COMM_VIDEO_NextRestartWait(HI_U32 wait_s)
{
    // For example, 8 gives 16, 16 reaches the 15 s threshold and gives 30, and 0 gives 1.
    return wait_s >= kMaxBackoffS / 2 ? kMaxBackoffS : std::max(wait_s * 2, kFirstBackoffS);
}

HI_VOID SAMPLE_COMM_VIDEO_StopRestarts(HI_VOID)
{
    Restarter& r = s_path.restart;
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        r.stop = true;
        // The thread is moved out under r.mu and joined outside it, because the loop needs r.mu to
        // see stop.
        t = std::move(r.thread);
    }
    r.cv.notify_all();
    if (t.joinable()) {
        t.join();
    }
    // Cleared after the join, so no rebuilt stream reports into a loop that has ended.
    SAMPLE_COMM_VENC_SetStreamFaultHook(nullptr);
}

HI_VOID SAMPLE_COMM_VIDEO_Stop(HI_VOID)
{
    // The restarter is joined before the path lock is taken: it takes that lock during a rebuild,
    // so joining it while holding the lock could wait forever.
    SAMPLE_COMM_VIDEO_StopRestarts();
    std::lock_guard<std::mutex> lk(s_path.lock);
    StopLocked();
}

HI_S32 SAMPLE_COMM_VIDEO_Rebuild(HI_U32 u32Width, HI_U32 u32Height, HI_S32 s32SrcFrameRate)
{
    // Leaves the restarter and its back-off as they are.
    std::lock_guard<std::mutex> lk(s_path.lock);
    StopLocked();
    return StartLocked(u32Width, u32Height, s32SrcFrameRate);
}

HI_S32 SAMPLE_COMM_VIDEO_Snapshot(HI_VOID)
{
    // Holding the lock keeps the JPEG channel from being stopped or rebuilt during the capture.
    std::lock_guard<std::mutex> lk(s_path.lock);
    const HI_S32 s32Ret = SAMPLE_COMM_VENC_SnapProcess(kSnapChn, 1, HI_TRUE, HI_FALSE);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("%s: sanp process failed!", __FUNCTION__);
    }
    return s32Ret;
}
