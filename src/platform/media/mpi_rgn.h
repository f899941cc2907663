// Regions of the media platform: overlay bitmaps laid over a channel's picture.
// A region has u32CanvasNum canvases: HI_MPI_RGN_GetCanvasInfo hands out the one
// to draw into, HI_MPI_RGN_UpdateCanvas shows it and moves on to the next.
#pragma once

#include "platform/media/mpi_types.h"

typedef HI_U32 RGN_HANDLE;

#define RGN_HANDLE_MAX 128
#define RGN_MAX_CANVAS_NUM 6
#define RGN_OVERLAY_MAX_LAYER 7

typedef enum {
    OVERLAY_RGN = 0,
    COVER_RGN = 1,
    COVEREX_RGN = 2,
    OVERLAYEX_RGN = 3,
    MOSAIC_RGN = 4,
} RGN_TYPE_E;

typedef enum { ATTACH_JPEG_MAIN = 0, ATTACH_JPEG_MPF0 = 1, ATTACH_JPEG_MPF1 = 2 } ATTACH_DEST_E;

typedef enum { LESSTHAN_LUM_THRESH = 0, MORETHAN_LUM_THRESH = 1 } INVERT_COLOR_MODE_E;

typedef struct {
    PIXEL_FORMAT_E enPixelFmt;
    HI_U32 u32BgColor;
    SIZE_S stSize;
    HI_U32 u32CanvasNum;
} OVERLAY_ATTR_S;

typedef union {
    OVERLAY_ATTR_S stOverlay;
} RGN_ATTR_U;

typedef struct {
    RGN_TYPE_E enType;
    RGN_ATTR_U unAttr;
} RGN_ATTR_S;

typedef struct {
    HI_BOOL bAbsQp;
    HI_S32 s32Qp;
    HI_BOOL bQpDisable;
} OVERLAY_QP_INFO_S;

typedef struct {
    SIZE_S stInvColArea;
    HI_U32 u32LumThresh;
    INVERT_COLOR_MODE_E enChgMod;
    HI_BOOL bInvColEn;
} OVERLAY_INVERT_COLOR_S;

typedef struct {
    POINT_S stPoint;
    HI_U32 u32FgAlpha; // 0..128
    HI_U32 u32BgAlpha; // 0..128
    HI_U32 u32Layer;
    OVERLAY_QP_INFO_S stQpInfo;
    OVERLAY_INVERT_COLOR_S stInvertColor;
    ATTACH_DEST_E enAttachDest;
    HI_U16 u16ColorLUT[2];
} OVERLAY_CHN_ATTR_S;

typedef union {
    OVERLAY_CHN_ATTR_S stOverlayChn;
} RGN_CHN_ATTR_U;

typedef struct {
    HI_BOOL bShow;
    RGN_TYPE_E enType;
    RGN_CHN_ATTR_U unChnAttr;
} RGN_CHN_ATTR_S;

typedef struct {
    HI_U64 u64PhyAddr;
    HI_U64 u64VirtAddr; // the canvas in this process, as an integer
    SIZE_S stSize;
    HI_U32 u32Stride; // bytes a row
    PIXEL_FORMAT_E enPixelFmt;
} RGN_CANVAS_INFO_S;

typedef struct {
    PIXEL_FORMAT_E enPixelFormat;
    HI_U32 u32Width;
    HI_U32 u32Height;
    HI_VOID* pData;
} BITMAP_S;

HI_S32 HI_MPI_RGN_Create(RGN_HANDLE Handle, const RGN_ATTR_S* pstRegion);
// Also detaches the region from every channel.
HI_S32 HI_MPI_RGN_Destroy(RGN_HANDLE Handle);
HI_S32 HI_MPI_RGN_AttachToChn(RGN_HANDLE Handle, const MPP_CHN_S* pstChn, const RGN_CHN_ATTR_S* pstChnAttr);
HI_S32 HI_MPI_RGN_DetachFromChn(RGN_HANDLE Handle, const MPP_CHN_S* pstChn);
HI_S32 HI_MPI_RGN_GetDisplayAttr(RGN_HANDLE Handle, const MPP_CHN_S* pstChn, RGN_CHN_ATTR_S* pstChnAttr);
HI_S32 HI_MPI_RGN_SetDisplayAttr(RGN_HANDLE Handle, const MPP_CHN_S* pstChn,
                                 const RGN_CHN_ATTR_S* pstChnAttr);
HI_S32 HI_MPI_RGN_GetCanvasInfo(RGN_HANDLE Handle, RGN_CANVAS_INFO_S* pstCanvasInfo);
HI_S32 HI_MPI_RGN_UpdateCanvas(RGN_HANDLE Handle);
