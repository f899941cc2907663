// System, pools and binds of the emulated media platform.
#include "platform/media/mpi_sys.h"

#include "platform/media/emu_state.h"

using namespace mpi_emu;

namespace
{

// Bind and UnBind: both channels are logged and both must be given.
template <class F> HI_S32 BindCall(const char* name, const MPP_CHN_S* src, const MPP_CHN_S* dst, F&& body)
{
    // A missing channel is logged as -1 in each of its three fields, so the log still shows which
    // pointer was absent; the body only dereferences src and dst because ReadyCall is handed the
    // both-present condition.
    return ReadyCall(name,
                     {src ? src->enModId : -1, src ? src->s32DevId : -1, src ? src->s32ChnId : -1,
                      dst ? dst->enModId : -1, dst ? dst->s32DevId : -1, dst ? dst->s32ChnId : -1},
                     HI_ID_SYS, src != nullptr && dst != nullptr, std::forward<F>(body));
}

} // namespace

// Order of setup is VB_SetConfig, then VB_Init, then this call: without live pools it fails with
// NOT_PERM, and a second call while the system is up fails with BUSY instead of being ignored.
HI_S32 HI_MPI_SYS_Init(HI_VOID)
{
    return Call("HI_MPI_SYS_Init", {}, [](Emu& e, auto&) {
        if (!e.vb_up) {
            return HI_MPI_ERR(HI_ID_SYS, HI_ERR_REASON_NOT_PERM);
        }
        if (e.sys_up) {
            return HI_MPI_ERR(HI_ID_SYS, HI_ERR_REASON_BUSY);
        }
        e.sys_up = true;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_SYS_Exit(HI_VOID)
{
    // Runs even when the system was never initialised and then still returns success.
    return Call("HI_MPI_SYS_Exit", {}, [](Emu& e, auto&) {
        // Everything made on the system goes with it; later calls get "not ready".
        DestroyAllObjects(e);
        // Clearing sys_up is what later lets HI_MPI_VB_Exit succeed, so the system must be exited
        // before the pools.
        e.sys_up = false;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_SYS_GetChipId(HI_U32* pu32ChipId)
{
    return ReadyCall("HI_MPI_SYS_GetChipId", {}, HI_ID_SYS, pu32ChipId != nullptr, [&](Emu& e, auto&) {
        *pu32ChipId = e.chip_id;
        return HI_SUCCESS;
    });
}

// A destination has at most one source: a second bind to the same destination fails with EXIST
// even from another source, while one source may feed any number of destinations.
HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S* src, const MPP_CHN_S* dst)
{
    return BindCall("HI_MPI_SYS_Bind", src, dst, [&](Emu& e, auto&) {
        for (const Bind& b : e.binds) {
            if (SameChn(b.dst, *dst)) {
                return HI_MPI_ERR(HI_ID_SYS, HI_ERR_REASON_EXIST);
            }
        }
        e.binds.push_back({*src, *dst});
        // This runs after the push so that PlayWaitingAudio can see the new bind.
        PlayWaitingAudio(e); // a decoder bound to a playing output plays at once
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S* src, const MPP_CHN_S* dst)
{
    // Only an exact source and destination pair is removed; the same destination with another
    // source gives UNEXIST.
    return BindCall("HI_MPI_SYS_UnBind", src, dst, [&](Emu& e, auto&) {
        for (auto it = e.binds.begin(); it != e.binds.end(); ++it) {
            if (SameChn(it->src, *src) && SameChn(it->dst, *dst)) {
                // Returning right after erase keeps the invalidated iterator from being advanced.
                e.binds.erase(it);
                return HI_SUCCESS;
            }
        }
        return HI_MPI_ERR(HI_ID_SYS, HI_ERR_REASON_UNEXIST);
    });
}

HI_S32 HI_MPI_SYS_GetBindbyDest(const MPP_CHN_S* dst, MPP_CHN_S* src)
{
    return ReadyCall("HI_MPI_SYS_GetBindbyDest",
                     {dst ? dst->enModId : -1, dst ? dst->s32DevId : -1, dst ? dst->s32ChnId : -1}, HI_ID_SYS,
                     src != nullptr && dst != nullptr, [&](Emu& e, auto&) {
                         // Because Bind keeps one bind per destination, the first match is the
                         // only one.
                         for (const Bind& b : e.binds) {
                             if (SameChn(b.dst, *dst)) {
                                 *src = b.src;
                                 return HI_SUCCESS;
                             }
                         }
                         return HI_MPI_ERR(HI_ID_SYS, HI_ERR_REASON_UNEXIST);
                     });
}

HI_S32 HI_MPI_SYS_GetVIVPSSMode(VI_VPSS_MODE_S* mode)
{
    return ReadyCall("HI_MPI_SYS_GetVIVPSSMode", {}, HI_ID_SYS, mode != nullptr, [&](Emu& e, auto&) {
        *mode = e.vi_vpss_mode;
        return HI_SUCCESS;
    });
}

// Only the first pipe's mode is logged, but every one of the VI_MAX_PIPE_NUM entries is checked.
HI_S32 HI_MPI_SYS_SetVIVPSSMode(const VI_VPSS_MODE_S* mode)
{
    return ReadyCall("HI_MPI_SYS_SetVIVPSSMode", {mode ? mode->aenMode[0] : -1}, HI_ID_SYS, mode != nullptr,
                     [&](Emu& e, auto&) {
                         for (VI_VPSS_MODE_E m : mode->aenMode) {
                             if (m < VI_OFFLINE_VPSS_OFFLINE || m > VI_PARALLEL_VPSS_PARALLEL) {
                                 return HI_MPI_ERR(HI_ID_SYS, HI_ERR_REASON_ILLEGAL_PARAM);
                             }
                         }
                         // The modes are stored only after all entries pass, so one bad entry
                         // leaves every stored mode unchanged.
                         e.vi_vpss_mode = *mode;
                         return HI_SUCCESS;
                     });
}

HI_S32 HI_MPI_VB_SetConfig(const VB_CONFIG_S* cfg)
{
    // Call is used instead of ReadyCall because pools are configured before the system is up, so
    // the null check has to be made inside the body; the log shows the pool count, the first three
    // block sizes and the first block count.
    return Call("HI_MPI_VB_SetConfig",
                {cfg ? (long long)cfg->u32MaxPoolCnt : -1,
                 cfg ? (long long)cfg->astCommPool[0].u64BlkSize : -1,
                 cfg ? (long long)cfg->astCommPool[1].u64BlkSize : -1,
                 cfg ? (long long)cfg->astCommPool[2].u64BlkSize : -1,
                 cfg ? (long long)cfg->astCommPool[0].u32BlkCnt : -1},
                [&](Emu& e, auto&) {
                    if (cfg == nullptr) {
                        return HI_MPI_ERR(HI_ID_VB, HI_ERR_REASON_NULL_PTR);
                    }
                    // The configuration can be replaced any number of times until HI_MPI_VB_Init;
                    // after that it is refused with BUSY.
                    if (e.vb_up) {
                        return HI_MPI_ERR(HI_ID_VB, HI_ERR_REASON_BUSY);
                    }
                    e.vb_cfg = *cfg;
                    e.vb_configured = true;
                    return HI_SUCCESS;
                });
}

HI_S32 HI_MPI_VB_Init(HI_VOID)
{
    return Call("HI_MPI_VB_Init", {}, [](Emu& e, auto&) {
        // Needs an earlier HI_MPI_VB_SetConfig, else NOT_CONFIG.
        if (!e.vb_configured) {
            return HI_MPI_ERR(HI_ID_VB, HI_ERR_REASON_NOT_CONFIG);
        }
        if (e.vb_up) {
            return HI_MPI_ERR(HI_ID_VB, HI_ERR_REASON_BUSY);
        }
        e.vb_up = true;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VB_Exit(HI_VOID)
{
    return Call("HI_MPI_VB_Exit", {}, [](Emu& e, auto&) {
        if (e.sys_up) {
            return HI_MPI_ERR(HI_ID_VB, HI_ERR_REASON_BUSY); // pools are in use while the system runs
        }
        // vb_configured stays set, so HI_MPI_VB_Init may follow again without a new configuration.
        e.vb_up = false;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VB_ExitModCommPool(HI_U32 enVbUid)
{
    // Only the id is range checked and no state changes: 31 succeeds, 32 gives ILLEGAL_PARAM.
    return Call("HI_MPI_VB_ExitModCommPool", {enVbUid}, [&](Emu&, auto&) {
        return enVbUid < 32 ? HI_SUCCESS : HI_MPI_ERR(HI_ID_VB, HI_ERR_REASON_ILLEGAL_PARAM);
    });
}
