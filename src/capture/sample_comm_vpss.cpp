// Processing group start: group, then the enabled physical channels, then start.
#include "capture/sample_comm.h"

// Creates the group, sets and enables each physical channel whose flag is set, then starts the
// group. pabChnEnable and pastVpssChnAttr must each hold VPSS_MAX_PHY_CHN entries, matched by
// index. A failure returns HI_FAILURE and leaves the group and any channels done so far as they
// are.
HI_S32 SAMPLE_COMM_VPSS_Start(VPSS_GRP VpssGrp, HI_BOOL* pabChnEnable, VPSS_GRP_ATTR_S* pstVpssGrpAttr,
                              VPSS_CHN_ATTR_S* pastVpssChnAttr)
{
    if (pabChnEnable == nullptr || pstVpssGrpAttr == nullptr || pastVpssChnAttr == nullptr) {
        SAMPLE_PRT("%s: null ptr", __FUNCTION__);
        return HI_FAILURE;
    }
    HI_S32 s32Ret = HI_MPI_VPSS_CreateGrp(VpssGrp, pstVpssGrpAttr);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VPSS_CreateGrp(grp:%d) failed with %#x!", VpssGrp, s32Ret);
        return HI_FAILURE;
    }
    for (VPSS_CHN chn = 0; chn < VPSS_MAX_PHY_CHN; ++chn) {
        // Only a flag equal to HI_TRUE enables a channel. Any other nonzero value counts as off.
        if (pabChnEnable[chn] != HI_TRUE) {
            continue;
        }
        s32Ret = HI_MPI_VPSS_SetChnAttr(VpssGrp, chn, &pastVpssChnAttr[chn]);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VPSS_SetChnAttr failed with %#x", s32Ret);
            return HI_FAILURE;
        }
        s32Ret = HI_MPI_VPSS_EnableChn(VpssGrp, chn);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VPSS_EnableChn failed with %#x", s32Ret);
            return HI_FAILURE;
        }
    }
    s32Ret = HI_MPI_VPSS_StartGrp(VpssGrp);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VPSS_StartGrp failed with %#x", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}
