// Video processing: groups, physical and extended channels, crop.
#pragma once

#include "platform/media/mpi_sys.h"

// Both are signed, so negative ids reach the range checks, which reject them.
typedef HI_S32 VPSS_GRP;
typedef HI_S32 VPSS_CHN;

// Group ids 0..7.
#define VPSS_MAX_GRP_NUM 8
// SetChnAttr and GetChnAttr need an id below this; SetExtChnAttr needs one at or above it, bound
// to one below it.
#define VPSS_MAX_PHY_CHN_NUM 3
#define VPSS_MAX_CHN_NUM 8 // physical 0..2, extended 3..7

typedef enum { VPSS_NR_TYPE_VIDEO = 0 } VPSS_NR_TYPE_E;
typedef enum { VPSS_CHN_MODE_USER = 0, VPSS_CHN_MODE_AUTO = 1 } VPSS_CHN_MODE_E;
typedef enum { ASPECT_RATIO_NONE = 0 } ASPECT_RATIO_E;
// HI_MPI_VPSS_SetChnCrop stores the coordinate mode without checking it.
typedef enum { VPSS_CROP_RATIO_COOR = 0, VPSS_CROP_ABS_COOR = 1 } VPSS_CROP_COORDINATE_E;

typedef struct {
    VPSS_NR_TYPE_E enNrType;
    COMPRESS_MODE_E enCompressMode;
    HI_S32 enNrMotionMode;
} VPSS_NR_ATTR_S;

// HI_MPI_VPSS_CreateGrp passes only u32MaxW and u32MaxH as its arguments.
typedef struct {
    HI_U32 u32MaxW;
    HI_U32 u32MaxH;
    PIXEL_FORMAT_E enPixelFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    FRAME_RATE_CTRL_S stFrameRate;
    HI_BOOL bNrEn;
    VPSS_NR_ATTR_S stNrAttr;
} VPSS_GRP_ATTR_S;

typedef struct {
    ASPECT_RATIO_E enMode;
    HI_U32 u32BgColor;
    RECT_S stVideoRect;
} ASPECT_RATIO_S;

typedef struct {
    VPSS_CHN_MODE_E enChnMode;
    HI_U32 u32Width;
    HI_U32 u32Height;
    VIDEO_FORMAT_E enVideoFormat;
    PIXEL_FORMAT_E enPixelFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    COMPRESS_MODE_E enCompressMode;
    FRAME_RATE_CTRL_S stFrameRate;
    HI_BOOL bMirror;
    HI_BOOL bFlip;
    HI_U32 u32Depth;
    ASPECT_RATIO_S stAspectRatio;
} VPSS_CHN_ATTR_S;

// s32BindChn must be a physical channel 0..2, or HI_MPI_VPSS_SetExtChnAttr refuses the struct.
typedef struct {
    VPSS_CHN s32BindChn;
    HI_U32 u32Width;
    HI_U32 u32Height;
    VIDEO_FORMAT_E enVideoFormat;
    PIXEL_FORMAT_E enPixelFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    COMPRESS_MODE_E enCompressMode;
    HI_U32 u32Depth;
    FRAME_RATE_CTRL_S stFrameRate;
} VPSS_EXT_CHN_ATTR_S;

typedef struct {
    HI_BOOL bEnable;
    VPSS_CROP_COORDINATE_E enCropCoordinate;
    RECT_S stCropRect;
} VPSS_CROP_INFO_S;

// Group order: CreateGrp, StartGrp, and StopGrp before DestroyGrp, which refuses a started group.
HI_S32 HI_MPI_VPSS_CreateGrp(VPSS_GRP VpssGrp, const VPSS_GRP_ATTR_S* pstGrpAttr);
HI_S32 HI_MPI_VPSS_DestroyGrp(VPSS_GRP VpssGrp);
HI_S32 HI_MPI_VPSS_StartGrp(VPSS_GRP VpssGrp);
HI_S32 HI_MPI_VPSS_StopGrp(VPSS_GRP VpssGrp);
HI_S32 HI_MPI_VPSS_SetChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, const VPSS_CHN_ATTR_S* pstChnAttr);
HI_S32 HI_MPI_VPSS_GetChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VPSS_CHN_ATTR_S* pstChnAttr);
// A channel must have attributes set before EnableChn, and must be enabled before
// TriggerSnapFrame.
HI_S32 HI_MPI_VPSS_EnableChn(VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
HI_S32 HI_MPI_VPSS_DisableChn(VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
HI_S32 HI_MPI_VPSS_SetExtChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn,
                                 const VPSS_EXT_CHN_ATTR_S* pstExtChnAttr);
HI_S32 HI_MPI_VPSS_SetChnCrop(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, const VPSS_CROP_INFO_S* pstCropInfo);
HI_S32 HI_MPI_VPSS_TriggerSnapFrame(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, HI_U32 u32FrameCnt);
