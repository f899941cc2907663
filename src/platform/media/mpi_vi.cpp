// Video input of the emulated media platform: device, pipe and channel state.
#include "platform/media/mpi_vi.h"

#include "platform/media/emu_state.h"

using namespace mpi_emu;

namespace
{

// Folds a reason code into a VI-module error with HI_MPI_ERR, so each failure here carries
// HI_ID_VI.
HI_S32 ViErr(int reason)
{
    return HI_MPI_ERR(HI_ID_VI, reason);
}

// Devices 0 and 1 pass (VI_MAX_DEV_NUM is 2); negative ids fail.
bool ViDevOk(VI_DEV d)
{
    return d >= 0 && d < VI_MAX_DEV_NUM;
}
bool ViPipeOk(VI_PIPE p)
{
    return p >= 0 && p < VI_MAX_PIPE_NUM;
}
// Checks the pipe as well as the channel, so a bad pipe id with a good channel still fails;
// channels 0..2 pass.
bool ViChnOk(VI_PIPE p, VI_CHN c)
{
    return ViPipeOk(p) && c >= 0 && c < VI_MAX_CHN_NUM;
}

// A call on one device: the system runs and the id is in range.
template <class F> HI_S32 DevCall(const char* name, VI_DEV dev, F&& body)
{
    // The true sits where the pointer-taking calls pass attr != nullptr; these calls take no
    // pointer.
    return ReadyCall(name, {dev}, HI_ID_VI, true, [&](Emu& e, auto&) {
        if (!ViDevOk(dev)) {
            return ViErr(HI_ERR_REASON_INVALID_ID);
        }
        // The body gets the device slot by reference, so its changes stay in the shared Emu state.
        return body(e.vi_dev[dev]);
    });
}

// A call on an existing pipe.
template <class F> HI_S32 PipeCall(const char* name, VI_PIPE pipe, F&& body)
{
    return ReadyCall(name, {pipe}, HI_ID_VI, true, [&](Emu& e, auto&) {
        if (!ViPipeOk(pipe)) {
            return ViErr(HI_ERR_REASON_INVALID_ID);
        }
        // Unlike ChnCall, the pipe must have been created before the body runs.
        if (!e.vi_pipe[pipe].created) {
            return ViErr(HI_ERR_REASON_UNEXIST);
        }
        return body(e.vi_pipe[pipe]);
    });
}

// A call on one channel of a pipe, which need not exist yet.
template <class F> HI_S32 ChnCall(const char* name, VI_PIPE pipe, VI_CHN chn, F&& body)
{
    return ReadyCall(name, {pipe, chn}, HI_ID_VI, true, [&](Emu& e, auto&) {
        if (!ViChnOk(pipe, chn)) {
            return ViErr(HI_ERR_REASON_INVALID_ID);
        }
        // No created check here: the body sees the pipe slot whether or not the pipe exists.
        return body(e.vi_pipe[pipe]);
    });
}

} // namespace

HI_S32 HI_MPI_VI_SetDevAttr(VI_DEV dev, const VI_DEV_ATTR_S* attr)
{
    // The argument list uses -1 for each field when attr is null; widths are cast to long long so
    // unsigned values fit beside the -1. Passing attr != nullptr lets ReadyCall refuse a null
    // pointer before the lambda dereferences it.
    return ReadyCall("HI_MPI_VI_SetDevAttr",
                     {dev, attr ? attr->enIntfMode : -1, attr ? (long long)attr->stSize.u32Width : -1,
                      attr ? (long long)attr->stSize.u32Height : -1},
                     HI_ID_VI, attr != nullptr, [&](Emu& e, auto&) {
                         if (!ViDevOk(dev)) {
                             return ViErr(HI_ERR_REASON_INVALID_ID);
                         }
                         // Attributes cannot change while the device is enabled;
                         // HI_MPI_VI_DisableDev must come first.
                         if (e.vi_dev[dev].enabled) {
                             return ViErr(HI_ERR_REASON_NOT_PERM);
                         }
                         e.vi_dev[dev].attr = *attr;
                         // This flag is what HI_MPI_VI_EnableDev checks.
                         e.vi_dev[dev].attr_set = true;
                         return HI_SUCCESS;
                     });
}

HI_S32 HI_MPI_VI_EnableDev(VI_DEV dev)
{
    return DevCall("HI_MPI_VI_EnableDev", dev, [](ViDev& d) {
        // HI_MPI_VI_SetDevAttr must have succeeded first; enabling an already enabled device just
        // succeeds again.
        if (!d.attr_set) {
            return ViErr(HI_ERR_REASON_NOT_CONFIG);
        }
        d.enabled = true;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VI_DisableDev(VI_DEV dev)
{
    return DevCall("HI_MPI_VI_DisableDev", dev, [](ViDev& d) {
        d.enabled = false;
        // Disabling drops the pipe binding, so HI_MPI_VI_SetDevBindPipe must be repeated after
        // re-enabling.
        d.bind = {};
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VI_SetDevBindPipe(VI_DEV dev, const VI_DEV_BIND_PIPE_S* bind)
{
    return ReadyCall("HI_MPI_VI_SetDevBindPipe",
                     {dev, bind ? (long long)bind->u32Num : -1, bind ? bind->PipeId[0] : -1}, HI_ID_VI,
                     bind != nullptr, [&](Emu& e, auto&) {
                         // The count is checked before the loop, so the loop never reads past
                         // PipeId; zero pipes is rejected as illegal.
                         if (!ViDevOk(dev) || bind->u32Num == 0 || bind->u32Num > VI_MAX_PIPE_NUM) {
                             return ViErr(HI_ERR_REASON_ILLEGAL_PARAM);
                         }
                         // Every listed pipe id must be in range, but a listed pipe need not have
                         // been created.
                         for (HI_U32 i = 0; i < bind->u32Num; ++i) {
                             if (!ViPipeOk(bind->PipeId[i])) {
                                 return ViErr(HI_ERR_REASON_INVALID_ID);
                             }
                         }
                         // Parameter checks come first, so bad arguments on a disabled device
                         // report ILLEGAL_PARAM or INVALID_ID, not NOT_PERM.
                         if (!e.vi_dev[dev].enabled) {
                             return ViErr(HI_ERR_REASON_NOT_PERM);
                         }
                         // The whole struct is copied, including the PipeId entries past u32Num.
                         e.vi_dev[dev].bind = *bind;
                         return HI_SUCCESS;
                     });
}

HI_S32 HI_MPI_VI_CreatePipe(VI_PIPE pipe, const VI_PIPE_ATTR_S* attr)
{
    return ReadyCall("HI_MPI_VI_CreatePipe",
                     {pipe, attr ? (long long)attr->u32MaxW : -1, attr ? (long long)attr->u32MaxH : -1,
                      attr ? attr->enCompressMode : -1},
                     HI_ID_VI, attr != nullptr, [&](Emu& e, auto&) {
                         if (!ViPipeOk(pipe)) {
                             return ViErr(HI_ERR_REASON_INVALID_ID);
                         }
                         if (e.vi_pipe[pipe].created) {
                             return ViErr(HI_ERR_REASON_EXIST);
                         }
                         // The slot is reset to defaults before it is marked created, so nothing
                         // from an earlier use of the slot carries over.
                         e.vi_pipe[pipe] = ViPipe{};
                         e.vi_pipe[pipe].created = true;
                         e.vi_pipe[pipe].attr = *attr;
                         return HI_SUCCESS;
                     });
}

HI_S32 HI_MPI_VI_StartPipe(VI_PIPE pipe)
{
    return PipeCall("HI_MPI_VI_StartPipe", pipe, [](ViPipe& p) {
        // Starting needs no device binding or channel setup, and starting twice succeeds.
        p.started = true;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VI_StopPipe(VI_PIPE pipe)
{
    return PipeCall("HI_MPI_VI_StopPipe", pipe, [](ViPipe& p) {
        p.started = false;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VI_DestroyPipe(VI_PIPE pipe)
{
    return PipeCall("HI_MPI_VI_DestroyPipe", pipe, [](ViPipe& p) {
        // A started pipe must be stopped first; the reset clears created, so later PipeCall calls
        // on it get UNEXIST.
        if (p.started) {
            return ViErr(HI_ERR_REASON_NOT_PERM);
        }
        p = ViPipe{};
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VI_SetChnAttr(VI_PIPE pipe, VI_CHN chn, const VI_CHN_ATTR_S* attr)
{
    return ReadyCall("HI_MPI_VI_SetChnAttr",
                     {pipe, chn, attr ? (long long)attr->stSize.u32Width : -1,
                      attr ? (long long)attr->stSize.u32Height : -1},
                     HI_ID_VI, attr != nullptr, [&](Emu& e, auto&) {
                         if (!ViChnOk(pipe, chn)) {
                             return ViErr(HI_ERR_REASON_INVALID_ID);
                         }
                         // Unlike HI_MPI_VI_EnableChn and HI_MPI_VI_DisableChn, setting attributes
                         // needs a created pipe.
                         if (!e.vi_pipe[pipe].created) {
                             return ViErr(HI_ERR_REASON_UNEXIST);
                         }
                         // A channel larger than the pipe is accepted, as the online mode allows.
                         e.vi_pipe[pipe].chn_attr[chn] = *attr;
                         // This flag is the only thing HI_MPI_VI_EnableChn checks.
                         e.vi_pipe[pipe].chn_attr_set[chn] = true;
                         return HI_SUCCESS;
                     });
}

HI_S32 HI_MPI_VI_EnableChn(VI_PIPE pipe, VI_CHN chn)
{
    return ChnCall("HI_MPI_VI_EnableChn", pipe, chn, [&](ViPipe& p) {
        // Enabling records no state: it only reports whether the channel was configured.
        return p.chn_attr_set[chn] ? HI_SUCCESS : ViErr(HI_ERR_REASON_NOT_CONFIG);
    });
}

HI_S32 HI_MPI_VI_DisableChn(VI_PIPE pipe, VI_CHN chn)
{
    // Disabling only validates the ids and changes nothing.
    return ChnCall("HI_MPI_VI_DisableChn", pipe, chn, [](ViPipe&) { return HI_SUCCESS; });
}
