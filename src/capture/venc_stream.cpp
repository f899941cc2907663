// The "GetVencStream" thread: waits on the encoder channels, hands every frame to
// the application (or a black frame while live video is held back), and asks for
// black frames on both channels when nothing came for 200 ms. After a second
// without frames, a failed wait or a failed release it ends and tells the
// fault hook, which brings the video path back.
//
// While nobody takes frames (no viewer, no card recording) the thread rests
// until kicked (capture_idle.h): a viewer's start, or a ring read after a
// pause. It then releases what waited on the channels and takes each frame.
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/select.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "capture/capture_hooks.h"
#include "capture/capture_idle.h"
#include "capture/sample_comm.h"
#include "capture/venc_pack.h"
#include "platform/media/device_io.h"

namespace
{

const HI_S32 kMaxChn = 16;
// Channels the thread takes at most; a larger count ends it before any set-up.
const HI_S32 kMaxCnt = 15;
const HI_U16 kTimerIdle = 0xFFFF;
const auto kStallLimit = std::chrono::seconds(1);

struct SAMPLE_VENC_GETSTREAM_PARA_S {
    std::atomic<HI_BOOL> bThreadStart{HI_FALSE};
    VENC_CHN VeChn[kMaxChn] = {};
    HI_S32 s32Cnt = 0;
};

// One stream thread in the system; the mutex orders starts and stops.
struct StreamThreadCtl {
    std::mutex lock;
    SAMPLE_VENC_GETSTREAM_PARA_S gs_stPara;
    pthread_t gs_VencPid{};
    bool joinable = false;
    std::atomic<VENC_STREAM_FAULT_CB> on_fault{nullptr};
};

StreamThreadCtl s_ctl;

enum class Take { none, frame, failed, release_failed };

// Takes one ready frame of channel index i.
Take TakeFrame(HI_S32 i, VENC_CHN chn)
{
    VencFrame frame;
    switch (VencTakeFrame(chn, 1, &frame)) {
    case VencTake::empty:
        return Take::none;
    case VencTake::failed:
        return Take::failed;
    case VencTake::taken:
        break;
    }
    VENC_STREAM_S& stStream = frame.stream;
    SAMPLE_COMM_VENC_SaveStreamByChnIndex(i, &stStream);
    const HI_S32 s32Ret = HI_MPI_VENC_ReleaseStream(chn, &stStream);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_ReleaseStream failed!");
        // The channel keeps the frame and gives no other: only a new path helps.
        return Take::release_failed;
    }
    return Take::frame;
}

bool VideoWanted()
{
    return RAVU_APP_Frames_Wanted() != HI_FALSE;
}

// Releases every frame waiting on the channels unread: nobody watches them.
Take DropWaiting(const SAMPLE_VENC_GETSTREAM_PARA_S& para, bool* any)
{
    for (HI_S32 i = 0; i < para.s32Cnt; ++i) {
        const VENC_CHN chn = para.VeChn[i];
        for (;;) {
            VENC_CHN_STATUS_S stat;
            if (HI_MPI_VENC_QueryStatus(chn, &stat) != HI_SUCCESS || stat.u32CurPacks == 0) {
                break;
            }
            VencFrame frame;
            if (VencTakeFrame(chn, 0, &frame) != VencTake::taken) {
                break;
            }
            if (HI_MPI_VENC_ReleaseStream(chn, &frame.stream) != HI_SUCCESS) {
                SAMPLE_PRT("HI_MPI_VENC_ReleaseStream failed!");
                return Take::release_failed;
            }
            *any = true;
        }
    }
    return Take::none;
}

// The thread ends on a fault of its own: the hook learns why, and whether any
// frame came since the thread started.
void* EndOnFault(const char* why, bool had_frames)
{
    SAMPLE_PRT("stream thread ends: %s", why);
    const VENC_STREAM_FAULT_CB cb = s_ctl.on_fault.load();
    if (cb != nullptr) {
        cb(why, had_frames ? HI_TRUE : HI_FALSE);
    }
    return nullptr;
}

void* GetVencStreamProc(void* p)
{
    auto* para = static_cast<SAMPLE_VENC_GETSTREAM_PARA_S*>(p);
    prctl(PR_SET_NAME, "GetVencStream", 0, 0, 0);
    const HI_S32 s32ChnTotal = para->s32Cnt;
    if (s32ChnTotal > kMaxCnt) {
        SAMPLE_PRT("input count invaild");
        return nullptr;
    }
    HI_S32 VencFd[kMaxChn];
    HI_S32 maxfd = 0;
    for (HI_S32 i = 0; i < s32ChnTotal; ++i) {
        const VENC_CHN chn = para->VeChn[i];
        VENC_CHN_ATTR_S stVencChnAttr;
        HI_S32 s32Ret = HI_MPI_VENC_GetChnAttr(chn, &stVencChnAttr);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VENC_GetChnAttr chn[%d] failed with %#x!", chn, s32Ret);
            return nullptr;
        }
        VencFd[i] = HI_MPI_VENC_GetFd(chn);
        if (VencFd[i] < 0) {
            SAMPLE_PRT("HI_MPI_VENC_GetFd failed with %#x!", VencFd[i]);
            return nullptr;
        }
        if (VencFd[i] >= FD_SETSIZE) {
            SAMPLE_PRT("HI_MPI_VENC_GetFd gave %d, beyond select", VencFd[i]);
            return nullptr;
        }
        if (maxfd <= VencFd[i]) {
            maxfd = VencFd[i];
        }
        VENC_STREAM_BUF_INFO_S stStreamBufInfo;
        s32Ret = HI_MPI_VENC_GetStreamBufInfo(chn, &stStreamBufInfo);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VENC_GetStreamBufInfo failed with %#x!", s32Ret);
            return nullptr;
        }
    }
    bool had_frames = false;
    uint64_t kicks = capture_idle::Kicks();
    auto last_frame = std::chrono::steady_clock::now();
    while (para->bThreadStart.load() == HI_TRUE) {
        if (!VideoWanted()) {
            capture_idle::Wait(kicks);
            // What the encoder kept meanwhile is old: the first frame taken is a fresh one.
            bool any = false;
            if (DropWaiting(*para, &any) == Take::release_failed) {
                return EndOnFault("release failed", had_frames);
            }
            had_frames = had_frames || any;
            // The rest is no stall: the encoder is given its full second again.
            last_frame = std::chrono::steady_clock::now();
            continue;
        }
        fd_set read_fds;
        FD_ZERO(&read_fds);
        for (HI_S32 i = 0; i < s32ChnTotal; ++i) {
            FD_SET(VencFd[i], &read_fds);
        }
        struct timeval TimeoutVal = {0, 200 * 1000};
        const int s32Ret = DeviceIo_Select(maxfd + 1, &read_fds, &TimeoutVal);
        if (s32Ret < 0) {
            SAMPLE_PRT("select failed!");
            return EndOnFault("select failed", had_frames);
        }
        if (s32Ret == 0) {
            SendBlackScreen(0);
            SendBlackScreen(1);
        }
        for (HI_S32 i = 0; s32Ret > 0 && i < s32ChnTotal; ++i) {
            if (!FD_ISSET(VencFd[i], &read_fds)) {
                continue;
            }
            const Take t = TakeFrame(i, para->VeChn[i]);
            if (t == Take::release_failed) {
                return EndOnFault("release failed", had_frames);
            }
            if (t == Take::failed) {
                break;
            }
            if (t == Take::frame) {
                had_frames = true;
                last_frame = std::chrono::steady_clock::now();
            }
        }
        if (para->bThreadStart.load() == HI_TRUE &&
            std::chrono::steady_clock::now() - last_frame >= kStallLimit) {
            return EndOnFault("no frames for 1 s", had_frames);
        }
    }
    return nullptr;
}

} // namespace

HI_S32 SAMPLE_COMM_VENC_SaveStreamByChnIndex(HI_S32 index, VENC_STREAM_S* pstStream)
{
    // One-buffer stream mode: the whole frame is the first pack.
    const VENC_PACK_S& pack = pstStream->pstPack[0];
    if (pack.u32Offset > pack.u32Len) {
        SAMPLE_PRT("pack offset %u beyond its length %u", pack.u32Offset, pack.u32Len);
        return HI_FAILURE;
    }
    MEDIA_FRAME_S frame{};
    frame.type = pack.DataType.enH264EType == H264E_NALU_IDRSLICE ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
    frame.p_buf = pack.pu8Addr + pack.u32Offset;
    frame.size = pack.u32Len - pack.u32Offset;
    frame.pts = SAMPLE_COMM_SYS_WallClockUs();
    frame.timestamp = frame.pts;
    const HI_U16 wait = RAVU_APP_Get_DoorOpenWaitTimer();
    if ((wait == 0 || wait == kTimerIdle) && RAVU_APP_Get_VideoEnable() != 0) {
        RAVU_APP_Put_Frame(index, &frame);
    } else {
        SendBlackScreen(index);
    }
    return HI_SUCCESS;
}

HI_VOID SAMPLE_COMM_WakeCapture(HI_VOID)
{
    capture_idle::Kick();
}

HI_VOID SAMPLE_COMM_VENC_SetStreamFaultHook(VENC_STREAM_FAULT_CB cb)
{
    s_ctl.on_fault = cb;
}

HI_S32 SAMPLE_COMM_VENC_StartGetStream(VENC_CHN* pVeChn, HI_S32 s32Cnt)
{
    if (pVeChn == nullptr || s32Cnt < 0) {
        return HI_FAILURE;
    }
    std::lock_guard<std::mutex> lk(s_ctl.lock);
    if (s_ctl.joinable) {
        SAMPLE_PRT("stream thread already running");
        return HI_FAILURE;
    }
    SAMPLE_VENC_GETSTREAM_PARA_S& para = s_ctl.gs_stPara;
    for (HI_S32 i = 0; i < s32Cnt && i < kMaxChn; ++i) {
        para.VeChn[i] = pVeChn[i];
    }
    para.s32Cnt = s32Cnt;
    para.bThreadStart = HI_TRUE;
    const int ret = pthread_create(&s_ctl.gs_VencPid, nullptr, GetVencStreamProc, &para);
    if (ret != 0) {
        para.bThreadStart = HI_FALSE;
        return ret;
    }
    s_ctl.joinable = true;
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_VENC_StopGetStream(HI_VOID)
{
    std::lock_guard<std::mutex> lk(s_ctl.lock);
    // A thread that ended on its own (set-up failure, select error) is still joined.
    if (s_ctl.joinable) {
        s_ctl.gs_stPara.bThreadStart = HI_FALSE;
        capture_idle::Kick();
        pthread_join(s_ctl.gs_VencPid, nullptr);
        s_ctl.joinable = false;
    }
    return HI_SUCCESS;
}
