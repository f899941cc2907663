// Overlay regions of the capture layer: the attributes of the application's
// overlays, the loader that draws an in-memory BMP into a region's canvas with a
// transparent key colour, and detach and destroy. Failures are printed like the
// rest of the layer (sample_comm.h).
#pragma once

#include "platform/media/mpi_rgn.h"

typedef enum {
    OSD_COLOR_FMT_RGB444 = 0,
    OSD_COLOR_FMT_RGB4444 = 1,
    OSD_COLOR_FMT_RGB555 = 2,
    OSD_COLOR_FMT_RGB565 = 3,
    OSD_COLOR_FMT_RGB1555 = 4,
    OSD_COLOR_FMT_RGB888 = 6,
    OSD_COLOR_FMT_RGB8888 = 7,
    OSD_COLOR_FMT_BUTT = 8,
} OSD_COLOR_FMT_E;

// Bits of alpha, red, green and blue in a pixel of one colour format.
typedef struct {
    HI_U8 alen;
    HI_U8 rlen;
    HI_U8 glen;
    HI_U8 blen;
} OSD_COMP_INFO;

typedef struct {
    OSD_COLOR_FMT_E enColorFmt;
    HI_U8* pu8PhyAddr; // the canvas in this process
    HI_U16 u16Height;
    HI_U16 u16Width;
    HI_U16 u16Stride;
    HI_U16 u16Reserved;
} OSD_SURFACE_S;

typedef struct {
    HI_U32 width;
    HI_U32 height;
    HI_U32 stride;
    HI_U8* pRGBBuffer;
} OSD_LOGO_T;

// Region attribute of every overlay: ARGB1555, 300x480, 5 canvases, background 0xff0000.
HI_VOID SAMPLE_COMM_REGION_GetOverlayAttr(RGN_ATTR_S* pstRegion);
// Display attribute of an overlay attached at (x, y): hidden, foreground alpha 128,
// background alpha 0, layer 0, absolute QP 30.
HI_VOID SAMPLE_COMM_REGION_GetOverlayChnAttr(HI_S32 s32X, HI_S32 s32Y, RGN_CHN_ATTR_S* pstChnAttr);

// A pixel of the colour format from three 8-bit components; the alpha bits set.
HI_U16 OSD_MAKECOLOR_U16(HI_U8 r, HI_U8 g, HI_U8 b, OSD_COMP_INFO compinfo);

// Draws the BMP of u32BmpLen bytes into the logo's canvas, bottom-up rows turned
// top-down. -1 with nothing drawn for a refused image: not 16, 24 or 32 bits,
// compressed, top-down, no width, any part beyond u32BmpLen, or larger than the
// canvas (a source row of more bytes than the canvas stride counts as larger).
HI_S32 LoadBMPCanvas(const HI_U8* bmp, OSD_LOGO_T* pVideoLogo, OSD_COLOR_FMT_E enFmt, HI_U32 u32BmpLen);
HI_S32 LoadCanvasEx(const HI_U8* bmp, OSD_LOGO_T* pVideoLogo, OSD_COLOR_FMT_E enFmt, HI_U32 u32BmpLen);
// On success the surface takes the canvas's width, height and stride.
HI_S32 CreateSurfaceByCanvas(const HI_U8* bmp, OSD_SURFACE_S* pstSurface, HI_U8* pu8Virt, HI_U32 u32Width,
                             HI_U32 u32Height, HI_U32 u32Stride, HI_U32 u32BmpLen);

// Draws the BMP (length bytes) into the canvas at pstBitmap->pData, of pstSize and
// u32Stride bytes a row, then (bFil) clears the alpha bit of every canvas pixel
// equal to u16FilColor. A refused BMP is printed and leaves the canvas undrawn;
// the result is still 0. -1 for a pixel format other than ARGB1555, ARGB4444 or
// ARGB8888, or no canvas.
HI_S32 REGION_MST_UpdateCanvas(const unsigned char* bmp, BITMAP_S* pstBitmap, HI_BOOL bFil,
                               HI_U32 u16FilColor, SIZE_S* pstSize, HI_U32 u32Stride,
                               PIXEL_FORMAT_E enPixelFmt, int length);

// 0, or -1 on any failure.
HI_S32 SAMPLE_REGION_DetachFromChn(RGN_HANDLE Handle, MPP_CHN_S* pstChn);
HI_S32 SAMPLE_REGION_Destroy(RGN_HANDLE Handle);
// -1 for a type outside OVERLAY_RGN .. MOSAIC_RGN, else SAMPLE_REGION_Destroy.
HI_S32 SAMPLE_COMM_REGION_Destroy(HI_S32 Handle, RGN_TYPE_E enType);
