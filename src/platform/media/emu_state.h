// Internal state of the host media-platform emulator: one control block shared by
// the module files, guarded by one mutex.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/media/emu_ready_fd.h"
#include "platform/media/h264_au.h"
#include "platform/media/mipi_rx.h"
#include "platform/media/mpi_emu.h"
#include "platform/media/mpi_emu_audio.h"
#include "platform/media/mpi_emu_rgn.h"
#include "platform/media/mpi_sys.h"
#include "platform/media/mpi_venc.h"
#include "platform/media/mpi_vi.h"
#include "platform/media/mpi_vpss.h"

namespace mpi_emu
{

struct ViDev {
    bool attr_set = false;
    bool enabled = false;
    VI_DEV_ATTR_S attr{};
    VI_DEV_BIND_PIPE_S bind{};
};

struct ViPipe {
    bool created = false;
    bool started = false;
    VI_PIPE_ATTR_S attr{};
    std::array<bool, VI_MAX_CHN_NUM> chn_attr_set{};
    std::array<VI_CHN_ATTR_S, VI_MAX_CHN_NUM> chn_attr{};
};

struct VpssChn {
    bool attr_set = false;
    bool ext = false;
    bool enabled = false;
    VPSS_CHN_ATTR_S attr{};
    VPSS_EXT_CHN_ATTR_S ext_attr{};
    VPSS_CROP_INFO_S crop{};
};

struct VpssGrp {
    bool created = false;
    bool started = false;
    VPSS_GRP_ATTR_S attr{};
    std::array<VpssChn, VPSS_MAX_CHN_NUM> chn{};
};

// One encoded picture waiting in a channel's stream buffer.
struct Frame {
    const HI_U8* data = nullptr;
    size_t len = 0;
    bool idr = false;
    HI_U64 stamp_us = 0; // steady clock: when it was due
};

struct VencChn {
    bool created = false;
    VENC_CHN_ATTR_S attr{};
    VENC_RC_PARAM_S rc{};
    bool receiving = false;
    HI_S32 recv_left = -1;
    std::shared_ptr<const StreamFixture> src;
    size_t pos = 0;
    bool idr_requested = false;
    std::deque<Frame> queue;
    bool held = false;
    std::vector<HI_U8> staging;
    HI_U32 seq = 0;
    HI_U32 offset = 0;
    bool stall = false;
    unsigned long delivered = 0;
    HI_U64 last_release_us = 0; // steady clock
};

struct MipiState {
    bool attr_set = false;
    combo_dev_attr_t attr{};
    bool clock_on = false;
    bool in_reset = true;
    bool sensor_clock_on = false;
};

struct Bind {
    MPP_CHN_S src;
    MPP_CHN_S dst;
};

struct FailRule {
    unsigned countdown;
    HI_S32 code;
};

struct FixtureKey {
    bool jpeg;
    HI_U32 w, h, input_width;
    bool operator<(const FixtureKey& o) const
    {
        return std::tie(jpeg, w, h, input_width) < std::tie(o.jpeg, o.w, o.h, o.input_width);
    }
};

// Frames of one audio input channel. A handed-out frame stays in `held` until released.
struct AiFrame {
    std::vector<HI_U8> pcm;
    HI_U64 stamp_us = 0; // steady clock: when its last sample was recorded
};

struct AiQueue {
    std::deque<AiFrame> frames;
    std::vector<HI_U8> held;
    bool is_held = false;
    HI_U32 held_seq = 0;
    HI_U32 seq = 0;
    size_t pos = 0; // next byte of the PCM file
    std::chrono::steady_clock::time_point next_due{};
    ReadyFd fd;
};

struct Region {
    MpiEmuRegion pub;
    // Each canvas is allocated when first handed out: a region shown once
    // draws into one of its canvases only.
    std::vector<std::vector<HI_U8>> canvases;
};

struct Emu {
    std::mutex mu;
    std::condition_variable stream_cv; // a frame arrived, or a channel went away
    unsigned long generation = 0;      // bumped when objects are destroyed

    // System and pools
    bool vb_configured = false;
    bool vb_up = false;
    VB_CONFIG_S vb_cfg{};
    bool sys_up = false;
    VI_VPSS_MODE_S vi_vpss_mode{};
    HI_U32 chip_id = 0x3516E200;
    std::vector<Bind> binds;

    std::array<ViDev, VI_MAX_DEV_NUM> vi_dev{};
    std::array<ViPipe, VI_MAX_PIPE_NUM> vi_pipe{};
    std::array<VpssGrp, VPSS_MAX_GRP_NUM> vpss{};
    std::array<VencChn, VENC_MAX_CHN_NUM> venc{};
    std::array<ReadyFd, VENC_MAX_CHN_NUM> venc_fd{};
    VENC_CODEC_MOD_PARAM_S mod_h264{}, mod_h265{}, mod_jpeg{};

    // Receiver driver behind "/dev/hi_mipi"
    std::map<int, std::string> dev_fds;
    int next_dev_fd = 1 << 20;
    MipiState mipi{};

    // Audio: input, output, decoders and the "/dev/acodec" driver
    MpiEmuAudio audio{};
    std::array<std::array<AiQueue, AI_MAX_CHN_NUM>, AI_DEV_MAX_NUM> ai_q{};
    std::array<std::deque<std::vector<HI_U8>>, ADEC_MAX_CHN_NUM> adec_waiting{}; // decoded PCM
    std::array<unsigned long, ADEC_MAX_CHN_NUM> adec_generation{};               // bumped at destroy
    std::array<std::array<FILE*, AO_MAX_CHN_NUM>, AO_DEV_MAX_NUM> ao_rec{};
    std::shared_ptr<const StreamFixture> pcm;
    std::string pcm_file; // host path; empty: the default device path
    bool audio_paced = true;
    bool ai_stall = false;
    unsigned long audio_generation = 0; // bumped when audio objects go away
    std::condition_variable audio_cv;   // a frame captured, decoder space freed, objects gone

    // Regions
    std::map<RGN_HANDLE, Region> regions;
    // Canvas storage of destroyed regions, for the next ones: a blinking
    // overlay destroys and recreates its regions every few hundred ms, and
    // fresh allocations of this size each map and fault in new pages.
    std::vector<std::vector<HI_U8>> spare_canvases;
    HI_U32 canvas_align = 1;

    // Hooks
    std::map<FixtureKey, std::string> fixture_files;
    HI_U32 frame_interval_us = 40000;
    std::map<std::string, std::vector<FailRule>> fail_rules;

    // Call log
    bool log_on = true;
    FILE* log = nullptr;
    unsigned long log_seq = 0;
    long log_limit = MPI_EMU_CALL_LOG_LIMIT; // bytes before the log is rotated
    long log_bytes = 0;                      // the open log's size, counted rather than asked per line

    // Frame timer: frames are cut when someone looks (a call, a wait's end),
    // each with the time it was due; the channel descriptors' kernel timers
    // wake a reader at that time.
    bool pacer_held = false;                           // a test plays a host that gives the timer no CPU
    bool pacer_running = false;                        // started and not yet stopped by a reset
    std::chrono::steady_clock::time_point frame_due{}; // the next frame of every encoder channel

    ~Emu();
};

Emu& E();

using Args = std::initializer_list<long long>;

HI_U64 SteadyUs(std::chrono::steady_clock::time_point t); // microseconds of the steady clock

// Cuts what is due on every channel and sets their descriptors (with the lock).
void CatchUpAll(Emu& e);

// Takes an injected failure for this call, if one is due.
bool TakeInjected(Emu& e, const char* name, HI_S32* code);
void LogCall(Emu& e, const char* name, Args args, HI_S32 ret);

// Runs one platform call under the emulator lock: injected failure, body, log line.
template <class F> HI_S32 Call(const char* name, Args args, F&& body)
{
    Emu& e = E();
    std::unique_lock<std::mutex> lk(e.mu);
    HI_S32 ret;
    // What the chip made by now is there before the call looks, and a call
    // that changes what a channel delivers sets its descriptor for that.
    CatchUpAll(e);
    if (!TakeInjected(e, name, &ret)) {
        ret = body(e, lk);
    }
    CatchUpAll(e);
    LogCall(e, name, args, ret);
    return ret;
}

// A blocking take (ms < 0: no limit) waits until `ready()`: it sleeps until
// the next frame's due time (`due()`, max: none comes) and cuts it itself, or
// until `ms` ran out. A zero `ms` does not wait.
template <class Ready, class Due>
void WaitForFrame(Emu& e, std::condition_variable& cv, std::unique_lock<std::mutex>& lk, HI_S32 ms,
                  Ready ready, Due due)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point::max();
    while (ms != 0 && !ready()) {
        const auto wake = std::min(deadline, due());
        if (wake == Clock::time_point::max()) {
            cv.wait(lk);
        } else if (cv.wait_until(lk, wake) == std::cv_status::timeout && Clock::now() >= deadline) {
            CatchUpAll(e);
            return;
        }
        CatchUpAll(e);
    }
}

// A call that needs its pointers and a running system: those two checks come
// first, in that order, with the module's codes; then the body as for Call.
template <class F> HI_S32 ReadyCall(const char* name, Args args, MOD_ID_E mod, bool ptrs_ok, F&& body)
{
    return Call(name, args, [&](Emu& e, std::unique_lock<std::mutex>& lk) {
        if (!ptrs_ok) {
            return HI_MPI_ERR(mod, HI_ERR_REASON_NULL_PTR);
        }
        if (!e.sys_up) {
            return HI_MPI_ERR(mod, HI_ERR_REASON_SYS_NOTREADY);
        }
        return body(e, lk);
    });
}

bool AioAttrOk(const AIO_ATTR_S& a);

// HI_MPI_AI_SetPubAttr and HI_MPI_AO_SetPubAttr; pick(e) gives the module's devices.
template <class Pick>
HI_S32 SetAioPubAttr(const char* name, MOD_ID_E mod, AUDIO_DEV dev, const AIO_ATTR_S* a, Pick pick)
{
    return ReadyCall(name,
                     {dev, a ? a->enSamplerate : -1, a ? a->enBitwidth : -1, a ? a->enWorkmode : -1,
                      a ? a->enSoundmode : -1, a ? (long long)a->u32FrmNum : -1,
                      a ? (long long)a->u32PtNumPerFrm : -1, a ? (long long)a->u32ChnCnt : -1,
                      a ? a->enI2sType : -1},
                     mod, a != nullptr, [&](Emu& e, auto&) {
                         auto& devs = pick(e);
                         if (dev < 0 || dev >= static_cast<AUDIO_DEV>(devs.size())) {
                             return HI_MPI_ERR(mod, HI_ERR_REASON_INVALID_ID);
                         }
                         if (devs[dev].enabled) {
                             return HI_MPI_ERR(mod, HI_ERR_REASON_NOT_PERM); // set while the device is off
                         }
                         if (!AioAttrOk(*a)) {
                             return HI_MPI_ERR(mod, HI_ERR_REASON_ILLEGAL_PARAM);
                         }
                         devs[dev].attr = *a;
                         devs[dev].attr_set = true;
                         return HI_SUCCESS;
                     });
}

// Encoder side, with the lock held.
int VencFd(Emu& e, VENC_CHN chn); // the channel's descriptor, made on first use
// Cuts the channel's next access unit, stamped `stamp_us` (steady clock).
void DeliverFrame(Emu& e, VENC_CHN chn, HI_U64 stamp_us);
void DropChannelStreams(Emu& e, VENC_CHN chn);
void ForgetChannel(VencChn& v);
void StartPacer(Emu& e);
// Cuts the frames due by now: the chip's encoder runs on its own clock.
void DeliverDue(Emu& e);
// The encoder channels' descriptors: ready while frames wait, else timed for
// the next frame of a channel that delivers.
void VencSetFds(Emu& e);
// The time a blocking take waits until (the next due frame; max: none comes).
std::chrono::steady_clock::time_point VencNextDue(const Emu& e, VENC_CHN chn);
void DestroyAllObjects(Emu& e);

// Audio side, with the lock held.
bool SampleRateOk(HI_S32 rate);
int AiFd(Emu& e, AUDIO_DEV dev, AI_CHN chn);     // the channel's descriptor, made on first use
void AiTopUp(Emu& e, AUDIO_DEV dev, AI_CHN chn); // unpaced: a frame is ready again
void AiDrop(Emu& e, AUDIO_DEV dev, AI_CHN chn);  // forgets captured frames
// Paced and capturing: cuts the frames recorded by `now` that are not cut yet.
void AiCatchUp(Emu& e, AUDIO_DEV dev, AI_CHN chn, std::chrono::steady_clock::time_point now);
// Every input channel caught up, its descriptor set: ready while frames wait,
// else timed for its next frame.
void AiCatchUpAll(Emu& e);
void LoadPcm(Emu& e);
void PlayWaitingAudio(Emu& e); // decoders bound to a playing output play what waits
void DestroyAudio(Emu& e);     // everything audio goes (system exit)
void ResetAudio(Emu& e);       // also forgets fixture and hooks
void DestroyRegions(Emu& e);

// The same channel: module, device and channel id all match.
inline bool SameChn(const MPP_CHN_S& a, const MPP_CHN_S& b)
{
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

// "/dev/acodec" driver: the request's name (nullptr for an unknown one) and the
// request itself (0, or -1 with errno set).
const char* AcodecRequestName(unsigned long request);
int AcodecIoctl(Emu& e, unsigned long request, void* arg);

} // namespace mpi_emu
