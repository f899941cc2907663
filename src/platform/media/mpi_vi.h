// Video input: device, pipe and channel of the media platform.
#pragma once

#include "platform/media/mpi_sys.h"

// All three are signed, so negative ids reach the range checks, which reject them.
typedef HI_S32 VI_DEV;
typedef HI_S32 VI_PIPE;
typedef HI_S32 VI_CHN;

// Device ids 0 and 1.
#define VI_MAX_DEV_NUM 2
// Channel ids 0..2 within each pipe.
#define VI_MAX_CHN_NUM 3
// Sizes as32AdChnId in VI_DEV_ATTR_S.
#define VI_MAX_AD_CHN_NUM 4

// No enumerator has the value 3.
typedef enum {
    VI_MODE_BT656 = 0,
    VI_MODE_BT601 = 1,
    VI_MODE_DIGITAL_CAMERA = 2,
    VI_MODE_BT1120 = 4
} VI_INTF_MODE_E;
typedef enum { VI_WORK_MODE_1Multiplex = 0 } VI_WORK_MODE_E;
typedef enum { VI_SCAN_INTERLACED = 0, VI_SCAN_PROGRESSIVE = 1 } VI_SCAN_MODE_E;
typedef enum { VI_DATA_SEQ_VUVU = 0, VI_DATA_SEQ_UVUV = 1, VI_DATA_SEQ_UYVY = 2 } VI_DATA_SEQ_E;
typedef enum { VI_VSYNC_FIELD = 0, VI_VSYNC_PULSE = 1 } VI_VSYNC_E;
typedef enum { VI_DATA_TYPE_YUV = 0, VI_DATA_TYPE_RGB = 1 } VI_DATA_TYPE_E;
typedef enum { DATA_RATE_X1 = 0, DATA_RATE_X2 = 1 } DATA_RATE_E;
typedef enum { VI_PIPE_BYPASS_NONE = 0 } VI_PIPE_BYPASS_MODE_E;

typedef struct {
    HI_U32 u32HsyncHfb;
    HI_U32 u32HsyncAct;
    HI_U32 u32HsyncHbb;
    HI_U32 u32VsyncVfb;
    HI_U32 u32VsyncVact;
    HI_U32 u32VsyncVbb;
    HI_U32 u32VsyncVbfb;
    HI_U32 u32VsyncVbact;
    HI_U32 u32VsyncVbbb;
} VI_TIMING_BLANK_S;

// These fields are plain HI_S32, not enum types, so any integer can be stored.
typedef struct {
    HI_S32 enVsync;
    HI_S32 enVsyncNeg;
    HI_S32 enHsync;
    HI_S32 enHsyncNeg;
    HI_S32 enVsyncValid;
    HI_S32 enVsyncValidNeg;
    VI_TIMING_BLANK_S stTimingBlank;
} VI_SYNC_CFG_S;

typedef struct {
    SIZE_S stBasSize;
    HI_S32 enHRephaseMode;
    HI_S32 enVRephaseMode;
} VI_BAS_ATTR_S;

typedef struct {
    WDR_MODE_E enWDRMode;
    HI_U32 u32CacheLine;
} VI_WDR_ATTR_S;

// HI_MPI_VI_SetDevAttr stores the whole struct but puts only enIntfMode and stSize in its argument
// list.
typedef struct {
    VI_INTF_MODE_E enIntfMode;
    VI_WORK_MODE_E enWorkMode;
    HI_U32 au32ComponentMask[2];
    VI_SCAN_MODE_E enScanMode;
    HI_S32 as32AdChnId[VI_MAX_AD_CHN_NUM];
    VI_DATA_SEQ_E enDataSeq;
    VI_SYNC_CFG_S stSynCfg;
    VI_DATA_TYPE_E enInputDataType;
    HI_BOOL bDataReverse;
    SIZE_S stSize;
    VI_BAS_ATTR_S stBasAttr;
    VI_WDR_ATTR_S stWDRAttr;
    DATA_RATE_E enDataRate;
} VI_DEV_ATTR_S;

// Only the first u32Num entries of PipeId count; HI_MPI_VI_SetDevBindPipe range-checks just those.
typedef struct {
    HI_U32 u32Num;
    VI_PIPE PipeId[VI_MAX_PIPE_NUM];
} VI_DEV_BIND_PIPE_S;

typedef struct {
    PIXEL_FORMAT_E enPixFmt;
    DATA_BITWIDTH_E enBitWidth;
    HI_S32 enNrRefSource;
    COMPRESS_MODE_E enCompressMode;
} VI_NR_ATTR_S;

// HI_MPI_VI_CreatePipe passes u32MaxW, u32MaxH and enCompressMode as its arguments; channel sizes
// are not checked against u32MaxW and u32MaxH.
typedef struct {
    VI_PIPE_BYPASS_MODE_E enPipeBypassMode;
    HI_BOOL bYuvSkip;
    HI_BOOL bIspBypass;
    HI_U32 u32MaxW;
    HI_U32 u32MaxH;
    PIXEL_FORMAT_E enPixFmt;
    COMPRESS_MODE_E enCompressMode;
    DATA_BITWIDTH_E enBitWidth;
    HI_BOOL bNrEn;
    VI_NR_ATTR_S stNrAttr;
    HI_BOOL bSharpenEn;
    FRAME_RATE_CTRL_S stFrameRate;
    HI_BOOL bDiscardProPic;
} VI_PIPE_ATTR_S;

typedef struct {
    SIZE_S stSize;
    PIXEL_FORMAT_E enPixelFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    VIDEO_FORMAT_E enVideoFormat;
    COMPRESS_MODE_E enCompressMode;
    HI_BOOL bMirror;
    HI_BOOL bFlip;
    HI_U32 u32Depth;
    FRAME_RATE_CTRL_S stFrameRate;
} VI_CHN_ATTR_S;

// Device order: SetDevAttr, then EnableDev, then SetDevBindPipe, which needs an enabled device.
HI_S32 HI_MPI_VI_SetDevAttr(VI_DEV ViDev, const VI_DEV_ATTR_S* pstDevAttr);
HI_S32 HI_MPI_VI_EnableDev(VI_DEV ViDev);
HI_S32 HI_MPI_VI_DisableDev(VI_DEV ViDev);
HI_S32 HI_MPI_VI_SetDevBindPipe(VI_DEV ViDev, const VI_DEV_BIND_PIPE_S* pstDevBindPipe);
// Pipe order: CreatePipe, StartPipe, and StopPipe before DestroyPipe, which refuses a started
// pipe.
HI_S32 HI_MPI_VI_CreatePipe(VI_PIPE ViPipe, const VI_PIPE_ATTR_S* pstPipeAttr);
HI_S32 HI_MPI_VI_StartPipe(VI_PIPE ViPipe);
HI_S32 HI_MPI_VI_StopPipe(VI_PIPE ViPipe);
HI_S32 HI_MPI_VI_DestroyPipe(VI_PIPE ViPipe);
// HI_MPI_VI_SetChnAttr must come before HI_MPI_VI_EnableChn, which fails with NOT_CONFIG
// otherwise.
HI_S32 HI_MPI_VI_SetChnAttr(VI_PIPE ViPipe, VI_CHN ViChn, const VI_CHN_ATTR_S* pstChnAttr);
HI_S32 HI_MPI_VI_EnableChn(VI_PIPE ViPipe, VI_CHN ViChn);
HI_S32 HI_MPI_VI_DisableChn(VI_PIPE ViPipe, VI_CHN ViChn);
