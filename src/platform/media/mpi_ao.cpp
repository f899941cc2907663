// Audio output of the emulated media platform: device and channel state and
// resampling settings. What a channel plays comes from the decoder bound to it.
#include "platform/media/emu_state.h"
#include "platform/media/mpi_aio.h"

using namespace mpi_emu;

namespace
{

// Wraps a failure reason in the error code tagged with the audio output module.
HI_S32 AoErr(int reason)
{
    return HI_MPI_ERR(HI_ID_AO, reason);
}

bool AoDevOk(AUDIO_DEV d)
{
    return d >= 0 && d < AO_DEV_MAX_NUM;
}
bool AoChnOk(AO_CHN c)
{
    return c >= 0 && c < AO_MAX_CHN_NUM;
}

// Common checks of a call on a channel of an enabled device; with chn_enabled the
// channel must be enabled too.
template <class F>
HI_S32 ChnCall(const char* name, AUDIO_DEV dev, AO_CHN chn, bool chn_enabled, Args args, F&& body)
{
    // The device must always be enabled. With chn_enabled false, EnableChn and DisableChn also
    // work on a disabled channel, while the resampling calls need an enabled one. DisableChn after
    // Disable therefore fails with NOT_PERM.
    return Call(name, args, [&](Emu& e, auto&) {
        if (!e.sys_up) {
            return AoErr(HI_ERR_REASON_SYS_NOTREADY);
        }
        if (!AoDevOk(dev) || !AoChnOk(chn)) {
            return AoErr(HI_ERR_REASON_INVALID_ID);
        }
        MpiEmuAoChn& c = e.audio.ao[dev].chn[chn];
        if (!e.audio.ao[dev].enabled || (chn_enabled && !c.enabled)) {
            return AoErr(HI_ERR_REASON_NOT_PERM);
        }
        return body(e, c);
    });
}

} // namespace

HI_S32 HI_MPI_AO_SetPubAttr(AUDIO_DEV dev, const AIO_ATTR_S* a)
{
    return SetAioPubAttr(
        "HI_MPI_AO_SetPubAttr", HI_ID_AO, dev, a, [](Emu & e) -> auto& { return e.audio.ao; });
}

HI_S32 HI_MPI_AO_Enable(AUDIO_DEV dev)
{
    return Call("HI_MPI_AO_Enable", {dev}, [&](Emu& e, auto&) {
        if (!e.sys_up) {
            return AoErr(HI_ERR_REASON_SYS_NOTREADY);
        }
        if (!AoDevOk(dev)) {
            return AoErr(HI_ERR_REASON_INVALID_ID);
        }
        // Enable needs SetPubAttr first. Disable keeps attr_set, so Enable may follow it without
        // configuring again.
        if (!e.audio.ao[dev].attr_set) {
            return AoErr(HI_ERR_REASON_NOT_CONFIG);
        }
        e.audio.ao[dev].enabled = true;
        // Once the device is on, decoder frames that were waiting for a playing output
        // (frames_waiting) get a chance to play.
        PlayWaitingAudio(e);
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_AO_Disable(AUDIO_DEV dev)
{
    // Disable succeeds even on a device that was never enabled. Every channel also loses
    // resampling, so re-enabled channels start without it.
    return Call("HI_MPI_AO_Disable", {dev}, [&](Emu& e, auto&) {
        if (!e.sys_up) {
            return AoErr(HI_ERR_REASON_SYS_NOTREADY);
        }
        if (!AoDevOk(dev)) {
            return AoErr(HI_ERR_REASON_INVALID_ID);
        }
        MpiEmuAoDev& d = e.audio.ao[dev];
        d.enabled = false;
        for (MpiEmuAoChn& c : d.chn) {
            c.enabled = false;
            c.resample = false;
        }
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_AO_EnableChn(AUDIO_DEV dev, AO_CHN chn)
{
    return ChnCall("HI_MPI_AO_EnableChn", dev, chn, false, {dev, chn}, [&](Emu& e, MpiEmuAoChn& c) {
        c.enabled = true;
        // Enabling a channel likewise plays any decoded audio that was waiting for it.
        PlayWaitingAudio(e);
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_AO_DisableChn(AUDIO_DEV dev, AO_CHN chn)
{
    return ChnCall("HI_MPI_AO_DisableChn", dev, chn, false, {dev, chn}, [&](Emu&, MpiEmuAoChn& c) {
        c.enabled = false;
        // Resampling is cleared with the channel, so EnableReSmp must be repeated after a
        // re-enable.
        c.resample = false;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_AO_EnableReSmp(AUDIO_DEV dev, AO_CHN chn, AUDIO_SAMPLE_RATE_E rate)
{
    return ChnCall("HI_MPI_AO_EnableReSmp", dev, chn, true, {dev, chn, rate}, [&](Emu&, MpiEmuAoChn& c) {
        // An invalid rate leaves the earlier resampling setting as it was.
        if (!SampleRateOk(rate)) {
            return AoErr(HI_ERR_REASON_ILLEGAL_PARAM);
        }
        c.resample = true;
        c.resample_rate = rate;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_AO_DisableReSmp(AUDIO_DEV dev, AO_CHN chn)
{
    return ChnCall("HI_MPI_AO_DisableReSmp", dev, chn, true, {dev, chn}, [&](Emu&, MpiEmuAoChn& c) {
        c.resample = false;
        return HI_SUCCESS;
    });
}
