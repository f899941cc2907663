// The audio capture thread: waits on the input channel's descriptor, takes each
// PCM frame without waiting, hands it to the application (ring channel 9) and
// releases it. A select error or a failed release ends it; nothing restarts
// it. While nobody takes frames it rests until kicked (capture_idle.h), then
// takes what the input buffered; each frame keeps the time it was recorded.
#include <pthread.h>
#include <sys/select.h>
#include <time.h>

#include <array>
#include <atomic>
#include <mutex>

#include "capture/capture_hooks.h"
#include "capture/capture_idle.h"
#include "capture/sample_comm.h"
#include "capture/sample_comm_audio.h"
#include "platform/thread_name.h"

namespace
{

const HI_U32 kUsrFrmDepth = 30;
const int kSelectTimeoutS = 1;

struct SAMPLE_AI_S {
    std::atomic<HI_BOOL> bStart{HI_FALSE}; // cleared by the stopper or by the thread when it ends itself
    AUDIO_DEV AiDev = 0;
    AI_CHN AiChn = 0;
    AENC_CHN AencChn = 0;
    AUDIO_DEV AoDev = 0;
    AO_CHN AoChn = 0;
    HI_BOOL bSendAenc = HI_FALSE;
    HI_BOOL bSendAo = HI_FALSE;
    pthread_t stAiPid{};
    bool joinable = false; // a thread was made and not yet joined; under the lock
};

// Entry AiDev * AI_MAX_CHN_NUM + AiChn; the mutex orders starts and stops.
struct AudioCaptureCtl {
    std::mutex lock;
    std::array<SAMPLE_AI_S, AI_DEV_MAX_NUM * AI_MAX_CHN_NUM> gs_stSampleAi;
};

AudioCaptureCtl s_ai;

SAMPLE_AI_S* Entry(AUDIO_DEV dev, AI_CHN chn)
{
    if (dev < 0 || dev >= AI_DEV_MAX_NUM || chn < 0 || chn >= AI_MAX_CHN_NUM) {
        return nullptr;
    }
    return &s_ai.gs_stSampleAi[static_cast<size_t>(dev * AI_MAX_CHN_NUM + chn)];
}

HI_U64 MonotonicUs()
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<HI_U64>(ts.tv_sec) * 1000000ull + static_cast<HI_U64>(ts.tv_nsec) / 1000ull;
}

// Hands one taken frame to the application, stamped on the wall clock by the
// time it was recorded (the input stamps on the monotonic clock), and releases
// it. False when the release failed.
bool PutFrame(AUDIO_DEV dev, AI_CHN chn, AUDIO_FRAME_S& stFrame, AEC_FRAME_S& stAecFrm)
{
    const HI_U64 now = MonotonicUs();
    const HI_U64 age =
        stFrame.u64TimeStamp != 0 && stFrame.u64TimeStamp < now ? now - stFrame.u64TimeStamp : 0;
    // The data stays in the input's frame, released right after: the hook copies.
    MEDIA_FRAME_S frame{};
    frame.type = E_AUDIO_FRAME;
    frame.p_buf = stFrame.u64VirAddr[0];
    frame.size = stFrame.u32Len;
    frame.pts = SAMPLE_COMM_SYS_WallClockUs() - age;
    frame.timestamp = frame.pts;
    RAVU_APP_Put_Frame(SAMPLE_AUDIO_RING_CHN, &frame);
    const HI_S32 ret = HI_MPI_AI_ReleaseFrame(dev, chn, &stFrame, &stAecFrm);
    if (ret != HI_SUCCESS) {
        SAMPLE_PRT("%s: HI_MPI_AI_ReleaseFrame(%d, %d), failed with %#x!", __FUNCTION__, dev, chn, ret);
        return false;
    }
    return true;
}

// Ends the thread by itself: a later stop only reaps it.
void* EndSelf(SAMPLE_AI_S* ai)
{
    ai->bStart = HI_FALSE;
    return nullptr;
}

void* SAMPLE_COMM_AUDIO_AiProc(void* parg)
{
    plat_thread_name("audio_ai");
    auto* ai = static_cast<SAMPLE_AI_S*>(parg);
    const AUDIO_DEV dev = ai->AiDev;
    const AI_CHN chn = ai->AiChn;
    AI_CHN_PARAM_S stAiChnPara;
    if (HI_MPI_AI_GetChnParam(dev, chn, &stAiChnPara) != HI_SUCCESS) {
        SAMPLE_PRT("%s: Get ai chn param failed", __FUNCTION__);
        return EndSelf(ai);
    }
    stAiChnPara.u32UsrFrmDepth = kUsrFrmDepth;
    if (HI_MPI_AI_SetChnParam(dev, chn, &stAiChnPara) != HI_SUCCESS) {
        SAMPLE_PRT("%s: set ai chn param failed", __FUNCTION__);
        return EndSelf(ai);
    }
    const HI_S32 fd = HI_MPI_AI_GetFd(dev, chn);
    if (fd < 0 || fd >= FD_SETSIZE) {
        SAMPLE_PRT("%s: HI_MPI_AI_GetFd(%d, %d) gave %#x", __FUNCTION__, dev, chn, fd);
        return EndSelf(ai);
    }
    // A stall of the input (a busy system, a codec hiccup) is logged once and
    // waited out: ending capture here would leave the device without sound in
    // live view and recordings until it restarts.
    bool stalled = false;
    uint64_t kicks = capture_idle::Kicks();
    while (ai->bStart.load() != HI_FALSE) {
        if (RAVU_APP_Frames_Wanted() == HI_FALSE) {
            capture_idle::Wait(kicks);
            // What the input buffered during the rest is recent sound: it goes on.
            AUDIO_FRAME_S stFrame;
            AEC_FRAME_S stAecFrm;
            while (ai->bStart.load() != HI_FALSE &&
                   HI_MPI_AI_GetFrame(dev, chn, &stFrame, &stAecFrm, 0) == HI_SUCCESS) {
                if (!PutFrame(dev, chn, stFrame, stAecFrm)) {
                    return EndSelf(ai);
                }
            }
            continue;
        }
        fd_set read_fds;
        FD_ZERO(&read_fds);
        FD_SET(fd, &read_fds);
        struct timeval TimeoutVal = {kSelectTimeoutS, 0};
        const int s32Ret = select(fd + 1, &read_fds, nullptr, nullptr, &TimeoutVal);
        if (s32Ret < 0) {
            return EndSelf(ai);
        }
        if (s32Ret == 0) {
            if (!stalled) {
                PR_WARN("%s: get ai frame select time out", __FUNCTION__);
            }
            stalled = true;
            continue;
        }
        if (!FD_ISSET(fd, &read_fds)) {
            continue;
        }
        AUDIO_FRAME_S stFrame;
        AEC_FRAME_S stAecFrm;
        if (HI_MPI_AI_GetFrame(dev, chn, &stFrame, &stAecFrm, 0) != HI_SUCCESS) {
            continue; // taken by nobody else: the next wait finds it ready again
        }
        if (stalled) {
            PR_NOTICE("%s: ai frames again", __FUNCTION__);
            stalled = false;
        }
        if (!PutFrame(dev, chn, stFrame, stAecFrm)) {
            return EndSelf(ai);
        }
    }
    return nullptr;
}

} // namespace

HI_S32 SAMPLE_COMM_AUDIO_CreatTrdAiAenc(AUDIO_DEV AiDev, AI_CHN AiChn, AENC_CHN AeChn)
{
    std::lock_guard<std::mutex> lk(s_ai.lock);
    SAMPLE_AI_S* ai = Entry(AiDev, AiChn);
    if (ai == nullptr) {
        SAMPLE_PRT("%s: invalid ai (%d,%d)", __FUNCTION__, AiDev, AiChn);
        return HI_FAILURE;
    }
    if (ai->joinable) {
        if (ai->bStart.load() != HI_FALSE) {
            SAMPLE_PRT("%s: ai (%d,%d) capture already running", __FUNCTION__, AiDev, AiChn);
            return HI_FAILURE;
        }
        pthread_join(ai->stAiPid, nullptr); // ended by itself: reap it first
        ai->joinable = false;
    }
    ai->AiDev = AiDev;
    ai->AiChn = AiChn;
    ai->AencChn = AeChn;
    ai->bSendAenc = HI_TRUE;
    ai->bSendAo = HI_FALSE;
    ai->bStart = HI_TRUE;
    if (pthread_create(&ai->stAiPid, nullptr, SAMPLE_COMM_AUDIO_AiProc, ai) != 0) {
        ai->bStart = HI_FALSE;
        SAMPLE_PRT("%s: cannot start the capture thread", __FUNCTION__);
        return HI_FAILURE;
    }
    ai->joinable = true;
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_AUDIO_DestoryTrdAi(AUDIO_DEV AiDev, AI_CHN AiChn)
{
    std::lock_guard<std::mutex> lk(s_ai.lock);
    SAMPLE_AI_S* ai = Entry(AiDev, AiChn);
    if (ai == nullptr) {
        return HI_FAILURE;
    }
    // A running thread sees the cleared flag after its current wait (at most 1 s).
    // One that ended by itself is joined at once, so its resources are not lost.
    ai->bStart = HI_FALSE;
    capture_idle::Kick();
    if (ai->joinable) {
        pthread_join(ai->stAiPid, nullptr);
        ai->joinable = false;
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_AUDIO_DestoryTrdAencAdec(AENC_CHN /*AeChn*/)
{
    return HI_SUCCESS;
}

// Joins threads: called from the main routine after a signal was recorded, never
// from the signal handler itself.
HI_S32 SAMPLE_COMM_AUDIO_DestoryAllTrd(HI_VOID)
{
    const AUDIO_DEV dev = 0;
    for (AI_CHN chn = 0; chn < AI_MAX_CHN_NUM; ++chn) {
        if (SAMPLE_COMM_AUDIO_DestoryTrdAi(dev, chn) != HI_SUCCESS) {
            SAMPLE_PRT("%s: SAMPLE_COMM_AUDIO_DestoryTrdAi(%d,%d) failed!", __FUNCTION__, dev, chn);
            return HI_FAILURE;
        }
    }
    return HI_SUCCESS;
}

HI_BOOL SAMPLE_COMM_AUDIO_TrdAiRunning(AUDIO_DEV AiDev, AI_CHN AiChn)
{
    const SAMPLE_AI_S* ai = Entry(AiDev, AiChn);
    return ai != nullptr ? ai->bStart.load() : HI_FALSE;
}
