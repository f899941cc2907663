// Audio input of the emulated media platform: device and channel state, voice
// processing and resampling settings, captured frames.
#include "platform/media/emu_state.h"
#include "platform/media/mpi_aio.h"
#include "platform/plat_log.h"

using namespace mpi_emu;

namespace
{

// Wraps a failure reason in the error code tagged with the audio input module; every rejection in
// this file is built through it.
HI_S32 AiErr(int reason)
{
    return HI_MPI_ERR(HI_ID_AI, reason);
}

// Ids are checked against the header limits before they index the fixed arrays in e.audio.ai. With
// AI_DEV_MAX_NUM 1 and AI_MAX_CHN_NUM 2, only device 0 and channels 0 and 1 pass.
bool AiDevOk(AUDIO_DEV d)
{
    return d >= 0 && d < AI_DEV_MAX_NUM;
}
bool AiChnOk(AI_CHN c)
{
    return c >= 0 && c < AI_MAX_CHN_NUM;
}

// Common checks of a call on an enabled channel.
template <class F> HI_S32 ChnCall(const char* name, Args args, AUDIO_DEV dev, AI_CHN chn, F&& body)
{
    // The checks run in a fixed order: system not up, then a bad id, then a disabled device or
    // channel. So a call with a bad id made before the system is up reports SYS_NOTREADY. Only
    // when all three pass does body get the channel state, its frame queue and the held lock;
    // GetFrame hands that lock to WaitForFrame.
    return Call(name, args, [&](Emu& e, std::unique_lock<std::mutex>& lk) {
        if (!e.sys_up) {
            return AiErr(HI_ERR_REASON_SYS_NOTREADY);
        }
        if (!AiDevOk(dev) || !AiChnOk(chn)) {
            return AiErr(HI_ERR_REASON_INVALID_ID);
        }
        if (!e.audio.ai[dev].enabled || !e.audio.ai[dev].chn[chn].enabled) {
            return AiErr(HI_ERR_REASON_NOT_PERM);
        }
        return body(e, e.audio.ai[dev].chn[chn], e.ai_q[dev][chn], lk);
    });
}

} // namespace

HI_S32 HI_MPI_AI_SetPubAttr(AUDIO_DEV dev, const AIO_ATTR_S* a)
{
    // Validation and storage are shared with audio output in SetAioPubAttr; the lambda only
    // selects which device array it writes.
    return SetAioPubAttr(
        "HI_MPI_AI_SetPubAttr", HI_ID_AI, dev, a, [](Emu & e) -> auto& { return e.audio.ai; });
}

HI_S32 HI_MPI_AI_Enable(AUDIO_DEV dev)
{
    return Call("HI_MPI_AI_Enable", {dev}, [&](Emu& e, auto&) {
        if (!e.sys_up) {
            return AiErr(HI_ERR_REASON_SYS_NOTREADY);
        }
        if (!AiDevOk(dev)) {
            return AiErr(HI_ERR_REASON_INVALID_ID);
        }
        MpiEmuAiDev& d = e.audio.ai[dev];
        // Enable needs a successful SetPubAttr first; without one the device stays off and the
        // call reports NOT_CONFIG.
        if (!d.attr_set) {
            return AiErr(HI_ERR_REASON_NOT_CONFIG);
        }
        // Another format is only logged, not rejected: the device is still enabled, and GetFrame
        // still labels every frame 16-bit mono.
        if (d.attr.enBitwidth != AUDIO_BIT_WIDTH_16 || d.attr.enSoundmode != AUDIO_SOUND_MODE_MONO) {
            PLAT_ERR("mpi emulator: audio input captures 16-bit mono only");
        }
        d.enabled = true;
        // LoadPcm runs after the device is marked enabled; the header says this is when a file
        // chosen by mpi_emu_set_pcm_file is taken.
        LoadPcm(e);
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_AI_EnableChn(AUDIO_DEV dev, AI_CHN chn)
{
    return Call("HI_MPI_AI_EnableChn", {dev, chn}, [&](Emu& e, auto&) {
        if (!e.sys_up) {
            return AiErr(HI_ERR_REASON_SYS_NOTREADY);
        }
        if (!AiDevOk(dev) || !AiChnOk(chn)) {
            return AiErr(HI_ERR_REASON_INVALID_ID);
        }
        if (!e.audio.ai[dev].enabled) {
            return AiErr(HI_ERR_REASON_NOT_PERM);
        }
        MpiEmuAiChn& c = e.audio.ai[dev].chn[chn];
        // Enabling a channel that is already enabled changes nothing and succeeds; only the first
        // enable resets it.
        if (!c.enabled) {
            // The fresh MpiEmuAiChn clears the parameters, voice processing, resampling and
            // counters. Its user frame depth is 0, so the caller must call SetChnParam before any
            // frame is queued.
            c = MpiEmuAiChn{};
            c.enabled = true;
            // The queue's held flag and due time are cleared along with it. A frame still held
            // from before then cannot block GetFrame, and pacing starts afresh.
            AiDrop(e, dev, chn);
            AiQueue& q = e.ai_q[dev][chn];
            q.is_held = false;
            q.next_due = {};
        }
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_AI_EnableReSmp(AUDIO_DEV dev, AI_CHN chn, AUDIO_SAMPLE_RATE_E rate)
{
    return ChnCall("HI_MPI_AI_EnableReSmp", {dev, chn, rate}, dev, chn,
                   [&](Emu&, MpiEmuAiChn& c, AiQueue&, auto&) {
                       // The rate is only stored, and a second call overwrites it; per the audio
                       // header, resampling is recorded, not applied.
                       if (!SampleRateOk(rate)) {
                           return AiErr(HI_ERR_REASON_ILLEGAL_PARAM);
                       }
                       c.resample = true;
                       c.resample_rate = rate;
                       return HI_SUCCESS;
                   });
}

HI_S32 HI_MPI_AI_SetRecordVqeAttr(AUDIO_DEV dev, AI_CHN chn, const AI_RECORDVQE_CONFIG_S* cfg)
{
    return ChnCall("HI_MPI_AI_SetRecordVqeAttr",
                   {dev, chn, cfg ? (long long)cfg->u32OpenMask : -1, cfg ? cfg->s32WorkSampleRate : -1,
                    cfg ? cfg->s32FrameSample : -1},
                   dev, chn, [&](Emu&, MpiEmuAiChn& c, AiQueue&, auto&) {
                       // The log arguments read cfg before this check, each behind a ternary, so a
                       // null cfg is logged as -1 and only then rejected.
                       if (cfg == nullptr) {
                           return AiErr(HI_ERR_REASON_NULL_PTR);
                       }
                       // Once EnableVqe has run, every further Set...VqeAttr on the channel fails
                       // with NOT_PERM.
                       if (c.vqe_enabled) {
                           return AiErr(HI_ERR_REASON_NOT_PERM); // set before it is enabled
                       }
                       if (cfg->s32WorkSampleRate <= 0 || cfg->s32FrameSample <= 0) {
                           return AiErr(HI_ERR_REASON_ILLEGAL_PARAM);
                       }
                       // Type 1 marks record processing. A later SetTalkVqeAttr switches the type
                       // to 2, and the record config stays stored in record_vqe.
                       c.vqe_type = 1;
                       c.record_vqe = *cfg;
                       return HI_SUCCESS;
                   });
}

HI_S32 HI_MPI_AI_SetTalkVqeAttr(AUDIO_DEV dev, AI_CHN chn, AUDIO_DEV ao_dev, AO_CHN ao_chn,
                                const AI_TALKVQE_CONFIG_S* cfg)
{
    return ChnCall("HI_MPI_AI_SetTalkVqeAttr",
                   {dev, chn, ao_dev, ao_chn, cfg ? (long long)cfg->u32OpenMask : -1,
                    cfg ? cfg->s32WorkSampleRate : -1, cfg ? cfg->s32FrameSample : -1,
                    cfg ? cfg->enWorkstate : -1, cfg ? cfg->stHpfCfg.enHpfFreq : -1},
                   dev, chn, [&](Emu&, MpiEmuAiChn& c, AiQueue&, auto&) {
                       if (cfg == nullptr) {
                           return AiErr(HI_ERR_REASON_NULL_PTR);
                       }
                       // The echo-reference output ids are only range-checked; that output device
                       // or channel need not be configured or enabled.
                       if (ao_dev < 0 || ao_dev >= AO_DEV_MAX_NUM || ao_chn < 0 || ao_chn >= AO_MAX_CHN_NUM) {
                           return AiErr(HI_ERR_REASON_INVALID_ID);
                       }
                       if (c.vqe_enabled) {
                           return AiErr(HI_ERR_REASON_NOT_PERM);
                       }
                       if (cfg->s32WorkSampleRate <= 0 || cfg->s32FrameSample <= 0) {
                           return AiErr(HI_ERR_REASON_ILLEGAL_PARAM);
                       }
                       c.vqe_type = 2;
                       c.talk_vqe = *cfg;
                       c.vqe_ao_dev = ao_dev;
                       c.vqe_ao_chn = ao_chn;
                       return HI_SUCCESS;
                   });
}

HI_S32 HI_MPI_AI_EnableVqe(AUDIO_DEV dev, AI_CHN chn)
{
    return ChnCall("HI_MPI_AI_EnableVqe", {dev, chn}, dev, chn, [&](Emu&, MpiEmuAiChn& c, AiQueue&, auto&) {
        // Either Set...VqeAttr must have run first; a type of 0 means neither did. Enabling a
        // second time also succeeds.
        if (c.vqe_type == 0) {
            return AiErr(HI_ERR_REASON_NOT_CONFIG);
        }
        c.vqe_enabled = true;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_AI_GetChnParam(AUDIO_DEV dev, AI_CHN chn, AI_CHN_PARAM_S* p)
{
    return ChnCall("HI_MPI_AI_GetChnParam", {dev, chn}, dev, chn, [&](Emu&, MpiEmuAiChn& c, AiQueue&, auto&) {
        if (p == nullptr) {
            return AiErr(HI_ERR_REASON_NULL_PTR);
        }
        *p = c.param;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_AI_SetChnParam(AUDIO_DEV dev, AI_CHN chn, const AI_CHN_PARAM_S* p)
{
    return ChnCall("HI_MPI_AI_SetChnParam", {dev, chn, p ? (long long)p->u32UsrFrmDepth : -1}, dev, chn,
                   [&](Emu&, MpiEmuAiChn& c, AiQueue& q, auto&) {
                       if (p == nullptr) {
                           return AiErr(HI_ERR_REASON_NULL_PTR);
                       }
                       // Depths from 0 to MAX_AUDIO_FRAME_NUM (50) are accepted.
                       if (p->u32UsrFrmDepth > MAX_AUDIO_FRAME_NUM) {
                           return AiErr(HI_ERR_REASON_ILLEGAL_PARAM);
                       }
                       c.param = *p;
                       // Lowering the depth drops queued frames from the front, which is the end
                       // GetFrame takes from, so the newest frames are kept. For example, 5 queued
                       // frames and a new depth of 2 lose the 3 oldest.
                       while (q.frames.size() > p->u32UsrFrmDepth) {
                           q.frames.pop_front();
                       }
                       return HI_SUCCESS;
                   });
}

HI_S32 HI_MPI_AI_GetFd(AUDIO_DEV dev, AI_CHN chn)
{
    HI_S32 fd = -1;
    const HI_S32 ret =
        ChnCall("HI_MPI_AI_GetFd", {dev, chn}, dev, chn, [&](Emu& e, MpiEmuAiChn&, AiQueue&, auto&) {
            // The descriptor is captured out of the lambda. A negative AiFd result becomes NOMEM,
            // and the function then returns that error code instead of a descriptor.
            fd = AiFd(e, dev, chn);
            return fd >= 0 ? HI_SUCCESS : AiErr(HI_ERR_REASON_NOMEM);
        });
    return ret == HI_SUCCESS ? fd : ret;
}

HI_S32 HI_MPI_AI_GetFrame(AUDIO_DEV dev, AI_CHN chn, AUDIO_FRAME_S* frm, AEC_FRAME_S* aec, HI_S32 ms)
{
    return ChnCall(
        "HI_MPI_AI_GetFrame", {dev, chn, ms}, dev, chn, [&](Emu& e, MpiEmuAiChn&, AiQueue& q, auto& lk) {
            if (frm == nullptr) {
                return AiErr(HI_ERR_REASON_NULL_PTR);
            }
            // Only one frame may be out at a time. GetFrame fails until ReleaseFrame hands back
            // the previous frame.
            if (q.is_held) {
                return AiErr(HI_ERR_REASON_NOT_PERM); // the last frame is not released yet
            }
            // The generation is snapshotted so that ready also wakes a blocked caller when the
            // audio state is reset or the system goes down, rather than leaving it waiting on a
            // queue that went away.
            const unsigned long gen = e.audio_generation;
            auto ready = [&] { return !q.frames.empty() || e.audio_generation != gen || !e.sys_up; };
            // The second lambda gives WaitForFrame the channel's next due time. A default next_due
            // becomes time_point::max, which means there is no due time to wake for.
            WaitForFrame(e, e.audio_cv, lk, ms, ready, [&] {
                return q.next_due == std::chrono::steady_clock::time_point{}
                           ? std::chrono::steady_clock::time_point::max()
                           : q.next_due;
            });
            if (e.audio_generation != gen || !e.sys_up) {
                return AiErr(HI_ERR_REASON_UNEXIST); // went away while waiting
            }
            // A wait that timed out, or ms 0 with nothing queued, ends here with BUF_EMPTY.
            if (q.frames.empty()) {
                return AiErr(HI_ERR_REASON_BUF_EMPTY);
            }
            const HI_U64 stamp = q.frames.front().stamp_us;
            // The samples move into q.held, which keeps them until the next GetFrame replaces
            // them. frm->u64VirAddr[0] points into q.held, so the pointer stays usable only while
            // q.held is not replaced.
            q.held = std::move(q.frames.front().pcm);
            q.frames.pop_front();
            q.is_held = true;
            // held_seq takes the counter before it is incremented: the first frame is 0, the next
            // is 1.
            q.held_seq = q.seq++;
            *frm = {};
            frm->enBitwidth = AUDIO_BIT_WIDTH_16;
            frm->enSoundmode = AUDIO_SOUND_MODE_MONO;
            frm->u64VirAddr[0] = q.held.data();
            // The physical address is synthetic and unique per channel: channel 1 gives 0x90000000
            // + 0x00100000 = 0x90100000.
            frm->u64PhyAddr[0] = 0x90000000ull + static_cast<HI_U64>(chn) * 0x00100000ull;
            frm->u64TimeStamp = stamp;
            frm->u32Seq = q.held_seq;
            // The length counts bytes, so 320 mono 16-bit samples give 640.
            frm->u32Len = static_cast<HI_U32>(q.held.size());
            if (aec != nullptr) {
                *aec = {}; // no echo reference is handed out
            }
            return HI_SUCCESS;
        });
}

HI_S32 HI_MPI_AI_ReleaseFrame(AUDIO_DEV dev, AI_CHN chn, const AUDIO_FRAME_S* frm, const AEC_FRAME_S*)
{
    return ChnCall("HI_MPI_AI_ReleaseFrame", {dev, chn, frm ? (long long)frm->u32Seq : -1}, dev, chn,
                   [&](Emu&, MpiEmuAiChn&, AiQueue& q, auto&) {
                       if (frm == nullptr) {
                           return AiErr(HI_ERR_REASON_NULL_PTR);
                       }
                       if (!q.is_held) {
                           return AiErr(HI_ERR_REASON_NOT_PERM);
                       }
                       // The caller must return the same sequence number and address it was given.
                       // A stale copy from an earlier GetFrame fails, and release does not free
                       // q.held.
                       if (frm->u32Seq != q.held_seq || frm->u64VirAddr[0] != q.held.data()) {
                           return AiErr(HI_ERR_REASON_ILLEGAL_PARAM); // not the frame handed out
                       }
                       q.is_held = false;
                       return HI_SUCCESS;
                   });
}
