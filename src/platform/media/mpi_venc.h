// Video encoders: module parameters, channels, rate control and streams.
#pragma once

#include "platform/media/mpi_sys.h"

// VENC_CHN is a signed channel id passed by value, so a negative id reaches the callee as is.
typedef HI_S32 VENC_CHN;

#define VENC_MAX_CHN_NUM 16
#define VENC_MAX_TILE_NUM 1

// IDR, SEI, SPS and PPS carry the H.264 nal_unit_type numbers 5 to 8; no enumerator has the value
// 3 or 4, so a raw number cast to this type may name none of them.
typedef enum {
    H264E_NALU_BSLICE = 0,
    H264E_NALU_PSLICE = 1,
    H264E_NALU_ISLICE = 2,
    H264E_NALU_IDRSLICE = 5,
    H264E_NALU_SEI = 6,
    H264E_NALU_SPS = 7,
    H264E_NALU_PPS = 8,
} H264E_NALU_TYPE_E;

typedef enum { JPEGE_PACK_ECS = 5, JPEGE_PACK_PIC = 7 } JPEGE_PACK_TYPE_E;

// The union carries no tag of its own; which member a pack uses is not recorded in VENC_PACK_S.
typedef union {
    H264E_NALU_TYPE_E enH264EType;
    JPEGE_PACK_TYPE_E enJPEGEType;
} VENC_DATA_TYPE_U;

typedef struct {
    HI_U64 u64PhyAddr;
    HI_U8* pu8Addr;
    HI_U32 u32Len;
    HI_U64 u64PTS;
    HI_BOOL bFrameEnd;
    VENC_DATA_TYPE_U DataType;
    HI_U32 u32Offset;
    HI_U32 u32DataNum;
} VENC_PACK_S;

// pstPack is an array of u32PackCount packs; the same struct type is handed to both
// HI_MPI_VENC_GetStream and HI_MPI_VENC_ReleaseStream.
typedef struct {
    VENC_PACK_S* pstPack;
    HI_U32 u32PackCount;
    HI_U32 u32Seq;
} VENC_STREAM_S;

typedef struct {
    HI_U32 u32LeftPics;
    HI_U32 u32LeftStreamBytes;
    HI_U32 u32LeftStreamFrames;
    HI_U32 u32CurPacks;
    HI_U32 u32LeftRecvPics;
    HI_U32 u32LeftEncPics;
} VENC_CHN_STATUS_S;

typedef struct {
    // Each array has VENC_MAX_TILE_NUM (1) elements, so index 0 is the only valid one.
    HI_U64 u64PhyAddr[VENC_MAX_TILE_NUM];
    HI_VOID* pUserAddr[VENC_MAX_TILE_NUM];
    HI_U64 u64BufSize[VENC_MAX_TILE_NUM];
} VENC_STREAM_BUF_INFO_S;

typedef struct {
    HI_S32 s32RecvPicNum; // -1: without limit
} VENC_RECV_PIC_PARAM_S;

typedef struct {
    HI_BOOL bRcnRefShareBuf;
} VENC_ATTR_H264_S;

typedef struct {
    HI_U8 u8LargeThumbNailNum;
    // The array has room for two sizes only.
    SIZE_S astLargeThumbNailSize[2];
} VENC_MPF_CFG_S;

typedef enum { VENC_PIC_RECEIVE_SINGLE = 0, VENC_PIC_RECEIVE_MULTI = 1 } VENC_PIC_RECEIVE_MODE_E;

typedef struct {
    HI_BOOL bSupportDCF;
    VENC_MPF_CFG_S stMPFCfg;
    VENC_PIC_RECEIVE_MODE_E enReceiveMode;
} VENC_ATTR_JPEG_S;

// The anonymous union lets callers write attr.stAttrH264e or attr.stAttrJpege directly; both share
// storage, so only the member that matches enType should be filled.
typedef struct {
    PAYLOAD_TYPE_E enType;
    HI_U32 u32MaxPicWidth;
    HI_U32 u32MaxPicHeight;
    HI_U32 u32BufSize;
    HI_U32 u32Profile;
    HI_BOOL bByFrame;
    HI_U32 u32PicWidth;
    HI_U32 u32PicHeight;
    union {
        VENC_ATTR_H264_S stAttrH264e;
        VENC_ATTR_JPEG_S stAttrJpege;
    };
} VENC_ATTR_S;

// Only H.264 modes exist here, and VENC_RC_ATTR_S has a parameter struct only for CBR.
typedef enum {
    VENC_RC_MODE_NONE = 0,
    VENC_RC_MODE_H264CBR = 1,
    VENC_RC_MODE_H264VBR = 2,
} VENC_RC_MODE_E;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrameRate;
    HI_U32 fr32DstFrameRate;
    HI_U32 u32BitRate; // kbit/s
} VENC_H264_CBR_S;

// stH264Cbr is the union's only member, so it is the only rate-control layout for every enRcMode.
typedef struct {
    VENC_RC_MODE_E enRcMode;
    union {
        VENC_H264_CBR_S stH264Cbr;
    };
} VENC_RC_ATTR_S;

// VENC_GOP_ATTR_S has members for NORMALP and SMARTP but none for DUALP.
typedef enum {
    VENC_GOPMODE_NORMALP = 0,
    VENC_GOPMODE_DUALP = 1,
    VENC_GOPMODE_SMARTP = 2,
} VENC_GOP_MODE_E;

typedef struct {
    HI_S32 s32IPQpDelta;
} VENC_GOP_NORMALP_S;

typedef struct {
    HI_U32 u32BgInterval;
    HI_S32 s32BgQpDelta;
    HI_S32 s32ViQpDelta;
} VENC_GOP_SMARTP_S;

typedef struct {
    VENC_GOP_MODE_E enGopMode;
    union {
        VENC_GOP_NORMALP_S stNormalP;
        VENC_GOP_SMARTP_S stSmartP;
    };
} VENC_GOP_ATTR_S;

typedef struct {
    VENC_ATTR_S stVencAttr;
    VENC_RC_ATTR_S stRcAttr;
    VENC_GOP_ATTR_S stGopAttr;
} VENC_CHN_ATTR_S;

typedef struct {
    HI_U32 u32MaxIprop;
    HI_U32 u32MinIprop;
    HI_S32 s32MaxReEncodeTimes;
    HI_U32 u32MaxQp;
    HI_U32 u32MinQp;
} VENC_PARAM_H264_CBR_S;

// u32RowQpDelta sits outside the union, so it applies whatever the rate-control mode.
typedef struct {
    HI_U32 u32RowQpDelta;
    union {
        VENC_PARAM_H264_CBR_S stParamH264Cbr;
    };
} VENC_RC_PARAM_S;

// The values start at 1, so a zero-filled VENC_PARAM_MOD_S names none of these types.
typedef enum { MODTYPE_VENC = 1, MODTYPE_H264E = 2, MODTYPE_H265E = 3, MODTYPE_JPEGE = 4 } VENC_MODTYPE_E;

typedef struct {
    HI_U32 u32OneStreamBuffer;
    HI_U32 u32H264eMiniBufMode;
} VENC_CODEC_MOD_PARAM_S;

// All three union members have the same type, so they share one layout; enVencModType alone says
// which codec the values are meant for.
typedef struct {
    VENC_MODTYPE_E enVencModType;
    union {
        VENC_CODEC_MOD_PARAM_S stH264eModParam;
        VENC_CODEC_MOD_PARAM_S stH265eModParam;
        VENC_CODEC_MOD_PARAM_S stJpegeModParam;
    };
} VENC_PARAM_MOD_S;

HI_S32 HI_MPI_VENC_GetModParam(VENC_PARAM_MOD_S* pstModParam);
HI_S32 HI_MPI_VENC_SetModParam(const VENC_PARAM_MOD_S* pstModParam);
HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_GetChnAttr(VENC_CHN VeChn, VENC_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_VENC_GetRcParam(VENC_CHN VeChn, VENC_RC_PARAM_S* pstRcParam);
HI_S32 HI_MPI_VENC_SetRcParam(VENC_CHN VeChn, const VENC_RC_PARAM_S* pstRcParam);
HI_S32 HI_MPI_VENC_StartRecvFrame(VENC_CHN VeChn, const VENC_RECV_PIC_PARAM_S* pstRecvParam);
HI_S32 HI_MPI_VENC_StopRecvFrame(VENC_CHN VeChn);
// The descriptor is returned as the HI_S32 result itself, not through an out parameter.
HI_S32 HI_MPI_VENC_GetFd(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_GetStreamBufInfo(VENC_CHN VeChn, VENC_STREAM_BUF_INFO_S* pstStreamBufInfo);
HI_S32 HI_MPI_VENC_QueryStatus(VENC_CHN VeChn, VENC_CHN_STATUS_S* pstStatus);
// s32MilliSec: -1 blocks, 0 does not wait, otherwise waits at most that long.
HI_S32 HI_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S* pstStream, HI_S32 s32MilliSec);
// Takes the same VENC_STREAM_S type that HI_MPI_VENC_GetStream filled.
HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN VeChn, VENC_STREAM_S* pstStream);
HI_S32 HI_MPI_VENC_RequestIDR(VENC_CHN VeChn, HI_BOOL bInstant);
