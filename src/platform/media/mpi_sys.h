// System, video-buffer pools and binds of the media platform.
#pragma once

#include "platform/media/mpi_types.h"

// Size of astCommPool; HI_MPI_VB_SetConfig logs just the first three entries.
#define VB_MAX_COMM_POOLS 16
#define MAX_MMZ_NAME_LEN 16
// Length of aenMode; HI_MPI_SYS_SetVIVPSSMode checks each of these entries.
#define VI_MAX_PIPE_NUM 4

typedef enum { VB_REMAP_MODE_NONE = 0, VB_REMAP_MODE_NOCACHE = 1, VB_REMAP_MODE_CACHED = 2 } VB_REMAP_MODE_E;

typedef struct {
    HI_U64 u64BlkSize;
    HI_U32 u32BlkCnt;
    VB_REMAP_MODE_E enRemapMode;
    // Fixed array of MAX_MMZ_NAME_LEN characters, copied whole with the configuration.
    HI_CHAR acMmzName[MAX_MMZ_NAME_LEN];
} VB_POOL_CONFIG_S;

typedef struct {
    HI_U32 u32MaxPoolCnt;
    VB_POOL_CONFIG_S astCommPool[VB_MAX_COMM_POOLS];
} VB_CONFIG_S;

// HI_MPI_SYS_SetVIVPSSMode accepts only values between the first and last member here, so a member
// added after VI_PARALLEL_VPSS_PARALLEL would be rejected until that check changes.
typedef enum {
    VI_OFFLINE_VPSS_OFFLINE = 0,
    VI_OFFLINE_VPSS_ONLINE = 1,
    VI_ONLINE_VPSS_OFFLINE = 2,
    VI_ONLINE_VPSS_ONLINE = 3,
    VI_PARALLEL_VPSS_OFFLINE = 4,
    VI_PARALLEL_VPSS_PARALLEL = 5,
} VI_VPSS_MODE_E;

typedef struct {
    VI_VPSS_MODE_E aenMode[VI_MAX_PIPE_NUM];
} VI_VPSS_MODE_S;

HI_S32 HI_MPI_SYS_Init(HI_VOID);
HI_S32 HI_MPI_SYS_Exit(HI_VOID);
HI_S32 HI_MPI_SYS_GetChipId(HI_U32* pu32ChipId);
HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S* pstSrcChn, const MPP_CHN_S* pstDestChn);
HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S* pstSrcChn, const MPP_CHN_S* pstDestChn);
HI_S32 HI_MPI_SYS_GetBindbyDest(const MPP_CHN_S* pstDestChn, MPP_CHN_S* pstSrcChn);
HI_S32 HI_MPI_SYS_GetVIVPSSMode(VI_VPSS_MODE_S* pstVIVPSSMode);
HI_S32 HI_MPI_SYS_SetVIVPSSMode(const VI_VPSS_MODE_S* pstVIVPSSMode);

HI_S32 HI_MPI_VB_SetConfig(const VB_CONFIG_S* pstVbConfig);
HI_S32 HI_MPI_VB_Init(HI_VOID);
HI_S32 HI_MPI_VB_Exit(HI_VOID);
HI_S32 HI_MPI_VB_ExitModCommPool(HI_U32 enVbUid);
