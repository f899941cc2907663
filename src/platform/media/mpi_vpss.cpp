// Video processing of the emulated media platform: groups, channels and crops.
#include "platform/media/mpi_vpss.h"

#include "platform/media/emu_state.h"

using namespace mpi_emu;

namespace
{

// Folds a reason into a VPSS-module error with HI_MPI_ERR.
HI_S32 VpssErr(int reason)
{
    return HI_MPI_ERR(HI_ID_VPSS, reason);
}

bool VpssGrpOk(VPSS_GRP g)
{
    return g >= 0 && g < VPSS_MAX_GRP_NUM;
}
// Accepts every channel id 0..7, physical or extended.
bool VpssChnOk(VPSS_CHN c)
{
    return c >= 0 && c < VPSS_MAX_CHN_NUM;
}
// Only ids 0..2 are physical; 3 fails here but passes VpssChnOk.
bool PhyChn(VPSS_CHN c)
{
    return c >= 0 && c < VPSS_MAX_PHY_CHN_NUM;
}

// Common checks of a call on an existing group (and channel, when chn >= 0).
template <class F> HI_S32 GrpCall(const char* name, Args args, VPSS_GRP grp, VPSS_CHN chn, F&& body)
{
    // GrpCall uses Call and checks sys_up itself, so pointer arguments are checked inside each
    // body after the group checks; a null attr on an uncreated group reports UNEXIST, not
    // NULL_PTR.
    return Call(name, args, [&](Emu& e, auto&) {
        if (!e.sys_up) {
            return VpssErr(HI_ERR_REASON_SYS_NOTREADY);
        }
        // The literal -2 skips the channel check for group-only calls; any other negative channel
        // fails with INVALID_ID.
        if (!VpssGrpOk(grp) || (chn != -2 && !VpssChnOk(chn))) {
            return VpssErr(HI_ERR_REASON_INVALID_ID);
        }
        if (!e.vpss[grp].created) {
            return VpssErr(HI_ERR_REASON_UNEXIST);
        }
        return body(e.vpss[grp]);
    });
}

// Must equal the -2 literal GrpCall compares against; changing one without the other breaks
// group-only calls.
const VPSS_CHN kNoChn = -2;

} // namespace

HI_S32 HI_MPI_VPSS_CreateGrp(VPSS_GRP grp, const VPSS_GRP_ATTR_S* attr)
{
    // Uses ReadyCall with attr != nullptr, so a null attr is refused before the lambda
    // dereferences it.
    return ReadyCall("HI_MPI_VPSS_CreateGrp",
                     {grp, attr ? (long long)attr->u32MaxW : -1, attr ? (long long)attr->u32MaxH : -1},
                     HI_ID_VPSS, attr != nullptr, [&](Emu& e, auto&) {
                         if (!VpssGrpOk(grp)) {
                             return VpssErr(HI_ERR_REASON_INVALID_ID);
                         }
                         if (e.vpss[grp].created) {
                             return VpssErr(HI_ERR_REASON_EXIST);
                         }
                         // The reset clears channel state left from an earlier use of the slot.
                         e.vpss[grp] = VpssGrp{};
                         e.vpss[grp].created = true;
                         e.vpss[grp].attr = *attr;
                         return HI_SUCCESS;
                     });
}

HI_S32 HI_MPI_VPSS_DestroyGrp(VPSS_GRP grp)
{
    return GrpCall("HI_MPI_VPSS_DestroyGrp", {grp}, grp, kNoChn, [](VpssGrp& g) {
        // A started group must be stopped first; the reset below also clears every channel.
        if (g.started) {
            return VpssErr(HI_ERR_REASON_NOT_PERM);
        }
        g = VpssGrp{};
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_StartGrp(VPSS_GRP grp)
{
    return GrpCall("HI_MPI_VPSS_StartGrp", {grp}, grp, kNoChn, [](VpssGrp& g) {
        // Starting needs no enabled channel, and starting twice succeeds.
        g.started = true;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_StopGrp(VPSS_GRP grp)
{
    return GrpCall("HI_MPI_VPSS_StopGrp", {grp}, grp, kNoChn, [](VpssGrp& g) {
        g.started = false;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_SetChnAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CHN_ATTR_S* attr)
{
    return GrpCall("HI_MPI_VPSS_SetChnAttr",
                   {grp, chn, attr ? (long long)attr->u32Width : -1, attr ? (long long)attr->u32Height : -1,
                    attr ? attr->stFrameRate.s32SrcFrameRate : -1,
                    attr ? attr->stFrameRate.s32DstFrameRate : -1, attr ? attr->enCompressMode : -1},
                   grp, chn, [&](VpssGrp& g) {
                       // GrpCall does not check pointers, so the null check is done here.
                       if (attr == nullptr) {
                           return VpssErr(HI_ERR_REASON_NULL_PTR);
                       }
                       // GrpCall already allowed 0..7; this narrows it to physical 0..2, so
                       // extended ids fail with INVALID_ID.
                       if (!PhyChn(chn)) {
                           return VpssErr(HI_ERR_REASON_INVALID_ID);
                       }
                       g.chn[chn].attr = *attr;
                       g.chn[chn].attr_set = true;
                       // Marks the slot physical, replacing any earlier SetExtChnAttr on it.
                       g.chn[chn].ext = false;
                       return HI_SUCCESS;
                   });
}

HI_S32 HI_MPI_VPSS_GetChnAttr(VPSS_GRP grp, VPSS_CHN chn, VPSS_CHN_ATTR_S* attr)
{
    return GrpCall("HI_MPI_VPSS_GetChnAttr", {grp, chn}, grp, chn, [&](VpssGrp& g) {
        if (attr == nullptr) {
            return VpssErr(HI_ERR_REASON_NULL_PTR);
        }
        // Extended channels are refused even when configured: chn 4 after
        // HI_MPI_VPSS_SetExtChnAttr still gets INVALID_ID.
        if (!PhyChn(chn)) {
            return VpssErr(HI_ERR_REASON_INVALID_ID);
        }
        if (!g.chn[chn].attr_set) {
            return VpssErr(HI_ERR_REASON_NOT_CONFIG);
        }
        *attr = g.chn[chn].attr;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_EnableChn(VPSS_GRP grp, VPSS_CHN chn)
{
    return GrpCall("HI_MPI_VPSS_EnableChn", {grp, chn}, grp, chn, [&](VpssGrp& g) {
        // attr_set is raised by either setter, so physical and extended channels both enable here.
        if (!g.chn[chn].attr_set) {
            return VpssErr(HI_ERR_REASON_NOT_CONFIG);
        }
        g.chn[chn].enabled = true;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_DisableChn(VPSS_GRP grp, VPSS_CHN chn)
{
    return GrpCall("HI_MPI_VPSS_DisableChn", {grp, chn}, grp, chn, [&](VpssGrp& g) {
        // Disabling needs no configuration and cannot fail once the ids and group pass.
        g.chn[chn].enabled = false;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_SetExtChnAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_EXT_CHN_ATTR_S* attr)
{
    return GrpCall("HI_MPI_VPSS_SetExtChnAttr",
                   {grp, chn, attr ? attr->s32BindChn : -1, attr ? (long long)attr->u32Width : -1,
                    attr ? (long long)attr->u32Height : -1},
                   grp, chn, [&](VpssGrp& g) {
                       if (attr == nullptr) {
                           return VpssErr(HI_ERR_REASON_NULL_PTR);
                       }
                       // The channel must be extended (3..7) and bound to a physical one (0..2):
                       // chn 3 bound to 0 passes, while chn 1 gets ILLEGAL_PARAM, not INVALID_ID.
                       // The bound channel need not be configured.
                       if (PhyChn(chn) || !PhyChn(attr->s32BindChn)) {
                           return VpssErr(HI_ERR_REASON_ILLEGAL_PARAM);
                       }
                       g.chn[chn].ext_attr = *attr;
                       g.chn[chn].attr_set = true;
                       g.chn[chn].ext = true;
                       return HI_SUCCESS;
                   });
}

HI_S32 HI_MPI_VPSS_SetChnCrop(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CROP_INFO_S* crop)
{
    return GrpCall("HI_MPI_VPSS_SetChnCrop",
                   {grp, chn, crop ? crop->bEnable : -1, crop ? crop->enCropCoordinate : -1,
                    crop ? crop->stCropRect.s32X : -1, crop ? crop->stCropRect.s32Y : -1,
                    crop ? (long long)crop->stCropRect.u32Width : -1,
                    crop ? (long long)crop->stCropRect.u32Height : -1},
                   grp, chn, [&](VpssGrp& g) {
                       // After the null check, the crop is stored for any channel 0..7 with no
                       // check of bEnable, coordinates or size.
                       if (crop == nullptr) {
                           return VpssErr(HI_ERR_REASON_NULL_PTR);
                       }
                       // A crop taller than the input (272 rows of a 240-row input) is accepted.
                       g.chn[chn].crop = *crop;
                       return HI_SUCCESS;
                   });
}

HI_S32 HI_MPI_VPSS_TriggerSnapFrame(VPSS_GRP grp, VPSS_CHN chn, HI_U32 count)
{
    return GrpCall("HI_MPI_VPSS_TriggerSnapFrame", {grp, chn, count}, grp, chn, [&](VpssGrp& g) {
        // Only an enabled channel can be triggered; count is passed in the argument list but not
        // otherwise used.
        return g.chn[chn].enabled ? HI_SUCCESS : VpssErr(HI_ERR_REASON_NOT_PERM);
    });
}
