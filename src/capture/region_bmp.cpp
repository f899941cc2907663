// Draws an in-memory Windows bitmap into an overlay canvas and makes the key
// colour transparent. Every offset into the bitmap is checked against its length
// before a byte is read.
#include <cstdint>
#include <cstring>

#include "capture/sample_comm.h"
#include "capture/sample_comm_region.h"

namespace
{

// Every header field is read at a fixed offset (10, 18, 22, 28, 30) that this length check keeps
// inside the bitmap.
const HI_U32 kBmpHeaderLen = 54; // file header 14 + info header 40
// The top bit of a 16-bit pixel; the key pass clears it so that matching pixels lose their alpha
// bit.
const HI_U16 kAlphaBit = 0x8000;

// Indexed by OSD_COLOR_FMT_E, so the rows follow the enum order; entry 5 has no format and is all
// zero.
const OSD_COMP_INFO s_OSDCompInfo[OSD_COLOR_FMT_BUTT] = {
    {0, 4, 4, 4}, // RGB444
    {4, 4, 4, 4}, // RGB4444
    {0, 5, 5, 5}, // RGB555
    {0, 5, 6, 5}, // RGB565
    {1, 5, 5, 5}, // RGB1555
    {0, 0, 0, 0}, // none
    {0, 8, 8, 8}, // RGB888
    {8, 8, 8, 8}, // RGB8888
};

// Little-endian read of four bytes; the caller must make sure that all four lie inside the buffer.
HI_U32 ReadU32(const HI_U8* p)
{
    return static_cast<HI_U32>(p[0]) | static_cast<HI_U32>(p[1]) << 8 | static_cast<HI_U32>(p[2]) << 16 |
           static_cast<HI_U32>(p[3]) << 24;
}

HI_U16 ReadU16(const HI_U8* p)
{
    return static_cast<HI_U16>(p[0] | p[1] << 8);
}

void WriteU16(HI_U8* p, HI_U16 v)
{
    p[0] = static_cast<HI_U8>(v & 0xFF);
    p[1] = static_cast<HI_U8>(v >> 8);
}

struct BmpInfo {
    HI_U32 offBits;
    HI_S32 width;
    HI_S32 height;
    HI_U16 bitCount;
    HI_U32 compression;
};

// Bytes one canvas pixel takes when a bpp-byte source pixel is drawn in fmt.
HI_U32 DrawnBytes(HI_U32 bpp, OSD_COLOR_FMT_E fmt)
{
    // A 24-bit pixel becomes 2 bytes in formats 0 to RGB1555 and 4 bytes in RGB888 or RGB8888; 16-
    // and 32-bit pixels keep their size; every other case gives 0, where DrawPixel writes nothing.
    if (bpp == 3) {
        return fmt <= OSD_COLOR_FMT_RGB1555                                    ? 2
               : (fmt == OSD_COLOR_FMT_RGB888 || fmt == OSD_COLOR_FMT_RGB8888) ? 4
                                                                               : 0;
    }
    return bpp == 2 || bpp == 4 ? bpp : 0;
}

void DrawPixel(const HI_U8* src, HI_U32 bpp, OSD_COLOR_FMT_E fmt, HI_U8* row, HI_U32 x)
{
    if (bpp == 3 && fmt <= OSD_COLOR_FMT_RGB1555) {
        // BMP pixels are blue, green, red: the first byte lands in the low bits.
        WriteU16(row + 2 * x, OSD_MAKECOLOR_U16(src[0], src[1], src[2], s_OSDCompInfo[fmt]));
    } else if (bpp == 3 && (fmt == OSD_COLOR_FMT_RGB888 || fmt == OSD_COLOR_FMT_RGB8888)) {
        // The three source bytes are copied in their file order, then the fourth byte is set to
        // 0xFF.
        std::memcpy(row + 4 * x, src, 3);
        row[4 * x + 3] = 0xFF;
    } else if (bpp == 2 || bpp == 4) {
        // 16- and 32-bit source pixels are copied unchanged, whatever the target format is.
        std::memcpy(row + x * bpp, src, bpp);
    } else if (bpp == 3) {
        SAMPLE_PRT("file(%s), line(%d), no such format!", __FILE__, __LINE__);
    }
}

} // namespace

HI_U16 OSD_MAKECOLOR_U16(HI_U8 r, HI_U8 g, HI_U8 b, OSD_COMP_INFO compinfo)
{
    // The alpha mask is the top alen bits: 1 gives 0x8000 and 4 gives 0xF000. For example, in
    // RGB1555, (0xFF, 0, 0) gives 0x8000 | (0xFF >> 3) = 0x801F, so the first component ends up in
    // the low bits.
    const HI_U32 alpha = compinfo.alen == 0 ? 0 : (0xFFFFu << (16 - compinfo.alen)) & 0xFFFFu;
    const HI_U32 r1 = static_cast<HI_U32>(r) >> (8 - compinfo.rlen);
    const HI_U32 g1 = static_cast<HI_U32>(g) >> (8 - compinfo.glen);
    const HI_U32 b1 = static_cast<HI_U32>(b) >> (8 - compinfo.blen);
    return static_cast<HI_U16>(alpha | r1 | g1 << compinfo.blen | b1 << (compinfo.blen + compinfo.glen));
}

HI_S32 LoadBMPCanvas(const HI_U8* bmp, OSD_LOGO_T* pVideoLogo, OSD_COLOR_FMT_E enFmt, HI_U32 u32BmpLen)
{
    if (bmp == nullptr) {
        SAMPLE_PRT("OSD_LoadBMP: filename=NULL");
        return HI_FAILURE;
    }
    if (pVideoLogo == nullptr || pVideoLogo->pRGBBuffer == nullptr) {
        SAMPLE_PRT("OSD_LoadBMP: no canvas");
        return HI_FAILURE;
    }
    if (u32BmpLen < kBmpHeaderLen) {
        SAMPLE_PRT("bitmap of %u bytes is shorter than its header", u32BmpLen);
        return HI_FAILURE;
    }
    const BmpInfo info = {ReadU32(bmp + 10), static_cast<HI_S32>(ReadU32(bmp + 18)),
                          static_cast<HI_S32>(ReadU32(bmp + 22)), ReadU16(bmp + 28), ReadU32(bmp + 30)};
    // 16 bits give 2, 24 give 3 and 32 give 4; any depth of 8 bits or fewer yields 0 or 1 and is
    // refused.
    const HI_U32 bpp = info.bitCount / 8;
    if (bpp < 2) {
        SAMPLE_PRT("bitmap format not supported!");
        return HI_FAILURE;
    }
    if (info.compression != 0) {
        SAMPLE_PRT("not support compressed bitmap file!");
        return HI_FAILURE;
    }
    // A negative height marks top-down row order, which is not handled.
    if (info.height < 0) {
        SAMPLE_PRT("bmpInfo.bmiHeader.biHeight < 0");
        return HI_FAILURE;
    }
    if (info.width <= 0) {
        SAMPLE_PRT("bitmap width %d not supported", info.width);
        return HI_FAILURE;
    }
    // 64-bit sums: no header value can wrap an offset back into the bitmap.
    const uint64_t rowSize = (static_cast<uint64_t>(bpp) * static_cast<uint64_t>(info.width) + 3) / 4 * 4;
    const HI_U32 height = static_cast<HI_U16>(info.height);
    const HI_U32 width = static_cast<HI_U32>(info.width);
    // The pixel offset plus every padded row must end within u32BmpLen.
    if (static_cast<uint64_t>(info.offBits) + rowSize * height > u32BmpLen) {
        SAMPLE_PRT("bitmap rows lie beyond its %u bytes", u32BmpLen);
        return HI_FAILURE;
    }
    if (rowSize > pVideoLogo->stride) {
        SAMPLE_PRT("Bitmap's stride(%d) is bigger than canvas's stide(%d). Load bitmap error!",
                   static_cast<int>(rowSize), pVideoLogo->stride);
        return HI_FAILURE;
    }
    if (height > pVideoLogo->height) {
        SAMPLE_PRT("Bitmap's height(%d) is bigger than canvas's height(%d). Load bitmap error!", height,
                   pVideoLogo->height);
        return HI_FAILURE;
    }
    if (width > pVideoLogo->width) {
        SAMPLE_PRT("Bitmap's width(%d) is bigger than canvas's width(%d). Load bitmap error!", width,
                   pVideoLogo->width);
        return HI_FAILURE;
    }
    // Drawing widens a 24-bit pixel to 32 bits in the 32-bit formats: that row must fit the stride too.
    if (static_cast<uint64_t>(DrawnBytes(bpp, enFmt)) * width > pVideoLogo->stride) {
        SAMPLE_PRT("Bitmap's drawn row is bigger than canvas's stide(%d). Load bitmap error!",
                   pVideoLogo->stride);
        return HI_FAILURE;
    }
    for (HI_U32 y = 0; y < height; ++y) {
        // BMP rows are stored bottom-up, so with a height of 3, canvas row 0 reads source row 2.
        const HI_U8* src = bmp + info.offBits + (height - 1 - y) * rowSize;
        // Canvas rows are placed at the canvas stride, not the source row size.
        HI_U8* row = pVideoLogo->pRGBBuffer + static_cast<size_t>(y) * pVideoLogo->stride;
        for (HI_U32 x = 0; x < width; ++x) {
            DrawPixel(src + static_cast<size_t>(x) * bpp, bpp, enFmt, row, x);
        }
    }
    return HI_SUCCESS;
}

HI_S32 LoadCanvasEx(const HI_U8* bmp, OSD_LOGO_T* pVideoLogo, OSD_COLOR_FMT_E enFmt, HI_U32 u32BmpLen)
{
    // Adds a second log line on failure; otherwise the result is the same as LoadBMPCanvas.
    if (LoadBMPCanvas(bmp, pVideoLogo, enFmt, u32BmpLen) != HI_SUCCESS) {
        SAMPLE_PRT("OSD_LoadBMP error!");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 CreateSurfaceByCanvas(const HI_U8* bmp, OSD_SURFACE_S* pstSurface, HI_U8* pu8Virt, HI_U32 u32Width,
                             HI_U32 u32Height, HI_U32 u32Stride, HI_U32 u32BmpLen)
{
    if (pstSurface == nullptr) {
        return HI_FAILURE;
    }
    // The logo describes the caller's canvas, which is drawn into in place.
    OSD_LOGO_T stLogo = {u32Width, u32Height, u32Stride, pu8Virt};
    if (LoadCanvasEx(bmp, &stLogo, pstSurface->enColorFmt, u32BmpLen) < 0) {
        SAMPLE_PRT("load bmp error!");
        return HI_FAILURE;
    }
    // The surface fields are set only after a successful draw; on failure the surface is left
    // untouched.
    pstSurface->pu8PhyAddr = pu8Virt;
    pstSurface->u16Width = static_cast<HI_U16>(u32Width);
    pstSurface->u16Height = static_cast<HI_U16>(u32Height);
    pstSurface->u16Stride = static_cast<HI_U16>(u32Stride);
    return HI_SUCCESS;
}

HI_S32 REGION_MST_UpdateCanvas(const unsigned char* bmp, BITMAP_S* pstBitmap, HI_BOOL bFil,
                               HI_U32 u16FilColor, SIZE_S* pstSize, HI_U32 u32Stride,
                               PIXEL_FORMAT_E enPixelFmt, int length)
{
    OSD_SURFACE_S stSurface{};
    // Only these three region formats are mapped; the mapping picks the OSD format used when
    // drawing 24-bit pixels.
    switch (enPixelFmt) {
    case PIXEL_FORMAT_ARGB_1555:
        stSurface.enColorFmt = OSD_COLOR_FMT_RGB1555;
        break;
    case PIXEL_FORMAT_ARGB_4444:
        stSurface.enColorFmt = OSD_COLOR_FMT_RGB4444;
        break;
    case PIXEL_FORMAT_ARGB_8888:
        stSurface.enColorFmt = OSD_COLOR_FMT_RGB8888;
        break;
    default:
        SAMPLE_PRT("Pixel format is not support!");
        return HI_FAILURE;
    }
    if (pstBitmap == nullptr || pstBitmap->pData == nullptr || pstSize == nullptr) {
        SAMPLE_PRT("malloc osd memroy err!");
        return HI_FAILURE;
    }
    auto* canvas = static_cast<HI_U8*>(pstBitmap->pData);
    // A zero or negative length becomes 0, which LoadBMPCanvas refuses as shorter than the header.
    const HI_U32 bmpLen = length > 0 ? static_cast<HI_U32>(length) : 0;
    // A refused bitmap leaves the canvas as it was; the key pass still runs.
    CreateSurfaceByCanvas(bmp, &stSurface, canvas, pstSize->u32Width, pstSize->u32Height, u32Stride, bmpLen);
    // The bitmap's format and size are set whether or not the image was drawn.
    pstBitmap->enPixelFormat = enPixelFmt;
    pstBitmap->u32Width = pstSize->u32Width;
    pstBitmap->u32Height = pstSize->u32Height;
    if (bFil != HI_FALSE && pstSize->u32Height != 0) {
        // Row by row at the canvas stride, so padding bytes are never taken for pixels.
        const auto key = static_cast<HI_U16>(u16FilColor);
        for (HI_U32 y = 0; y < pstSize->u32Height; ++y) {
            HI_U8* row = canvas + static_cast<size_t>(y) * u32Stride;
            for (HI_U32 x = 0; x < pstSize->u32Width; ++x) {
                // The key is matched against the whole 16-bit value, including the alpha bit: with
                // a key of 0x801F, a matching pixel becomes 0x001F.
                if (ReadU16(row + 2 * x) == key) {
                    WriteU16(row + 2 * x, static_cast<HI_U16>(key & ~kAlphaBit));
                }
            }
        }
    }
    return HI_SUCCESS;
}
