// Draws the overlay glyphs into 24-bit bottom-up bitmaps. Each glyph is a shape
// test over the picture's coordinates scaled to 0..1, so the 360p and 720p
// pictures are the same drawing at two sizes.
#include "app/media/osd_artwork.h"

#include <array>
#include <cmath>
#include <vector>

namespace
{

struct Rgb {
    HI_U8 r, g, b;
};

const Rgb kKey = {255, 0, 0}; // made transparent by the canvas key pass
const Rgb kInk = {255, 255, 255};
const Rgb kDark = {0, 0, 0};

// Point (u, v) in a picture of w x h pixels, scaled to 0..1 (v downwards).
struct At {
    double u, v, w, h;
};

bool Box(const At& p, double u0, double v0, double u1, double v1)
{
    return p.u >= u0 && p.u <= u1 && p.v >= v0 && p.v <= v1;
}

bool Ellipse(const At& p, double cu, double cv, double ru, double rv)
{
    const double du = (p.u - cu) / ru;
    const double dv = (p.v - cv) / rv;
    return du * du + dv * dv <= 1.0;
}

bool Disc(const At& p, double cu, double cv, double r)
{
    return Ellipse(p, cu, cv, r, r);
}

double Side(const At& p, double u0, double v0, double u1, double v1)
{
    return (u1 - u0) * (p.v - v0) - (v1 - v0) * (p.u - u0);
}

bool Triangle(const At& p, double u0, double v0, double u1, double v1, double u2, double v2)
{
    const double a = Side(p, u0, v0, u1, v1);
    const double b = Side(p, u1, v1, u2, v2);
    const double c = Side(p, u2, v2, u0, v0);
    return (a >= 0 && b >= 0 && c >= 0) || (a <= 0 && b <= 0 && c <= 0);
}

bool RoundedBox(const At& p, double u0, double v0, double u1, double v1, double r)
{
    if (!Box(p, u0, v0, u1, v1)) {
        return false;
    }
    const double cu = p.u < u0 + r ? u0 + r : p.u > u1 - r ? u1 - r : p.u;
    const double cv = p.v < v0 + r ? v0 + r : p.v > v1 - r ? v1 - r : p.v;
    return Disc(p, cu, cv, r);
}

// An open padlock: the shackle lifted off the body on its left side.
Rgb Unlock(const At& p)
{
    if (Disc(p, 0.5, 0.62, 0.07) || Box(p, 0.47, 0.62, 0.53, 0.80)) {
        return RoundedBox(p, 0.18, 0.46, 0.82, 0.92, 0.08) ? kDark : kKey;
    }
    if (RoundedBox(p, 0.18, 0.46, 0.82, 0.92, 0.08)) {
        return kInk;
    }
    const bool arch = p.v <= 0.32 && Disc(p, 0.66, 0.32, 0.22) && !Disc(p, 0.66, 0.32, 0.13);
    const bool legs = Box(p, 0.79, 0.32, 0.88, 0.46) || Box(p, 0.44, 0.32, 0.53, 0.38);
    return arch || legs ? kInk : kKey;
}

// A gate: two capped posts, two rails and pointed pickets.
Rgb Gate(const At& p)
{
    const bool posts = Box(p, 0.08, 0.14, 0.18, 0.92) || Box(p, 0.82, 0.14, 0.92, 0.92) ||
                       Disc(p, 0.13, 0.11, 0.06) || Disc(p, 0.87, 0.11, 0.06);
    const bool rails = Box(p, 0.18, 0.30, 0.82, 0.37) || Box(p, 0.18, 0.72, 0.82, 0.79);
    bool pickets = false;
    for (double c : {0.29, 0.43, 0.57, 0.71}) {
        pickets = pickets || Box(p, c - 0.035, 0.22, c + 0.035, 0.88) ||
                  Triangle(p, c - 0.035, 0.22, c + 0.035, 0.22, c, 0.13);
    }
    return posts || rails || pickets ? kInk : kKey;
}

// A busy bar: a frame filled with diagonal stripes.
Rgb LineBusy(const At& p)
{
    const double x = p.u * p.w;
    const double y = p.v * p.h;
    const double t = p.h * 0.12; // frame thickness in pixels
    const bool inside = x >= t && x <= p.w - t && y >= t && y <= p.h - t;
    if (!inside) {
        return kInk;
    }
    const double period = p.h * 0.5;
    return std::fmod(x + y, period) < period / 2 ? kInk : kKey;
}

// A speech bubble with three dots.
Rgb Talking(const At& p)
{
    if (Disc(p, 0.32, 0.42, 0.06) || Disc(p, 0.5, 0.42, 0.06) || Disc(p, 0.68, 0.42, 0.06)) {
        return kDark;
    }
    const bool bubble = Ellipse(p, 0.5, 0.42, 0.42, 0.32) || Triangle(p, 0.28, 0.62, 0.46, 0.70, 0.16, 0.92);
    return bubble ? kInk : kKey;
}

struct ArtSpec {
    HI_U32 w, h;
    HI_U32 fileSize; // the pictures' file sizes as designed (two trailing bytes on the square ones)
    Rgb (*glyph)(const At&);
};

const ArtSpec kArt[OSD_ART_NUM] = {
    {50, 50, 7656, Unlock}, {100, 100, 30056, Unlock}, {192, 32, 18486, LineBusy}, {387, 67, 78042, LineBusy},
    {50, 50, 7656, Gate},   {100, 100, 30056, Gate},   {50, 50, 7656, Talking},    {100, 100, 30056, Talking},
};

void PutU16(std::vector<HI_U8>& b, size_t at, HI_U32 v)
{
    b[at] = static_cast<HI_U8>(v & 0xFF);
    b[at + 1] = static_cast<HI_U8>((v >> 8) & 0xFF);
}

void PutU32(std::vector<HI_U8>& b, size_t at, HI_U32 v)
{
    PutU16(b, at, v & 0xFFFF);
    PutU16(b, at + 2, v >> 16);
}

std::vector<HI_U8> MakeBitmap(const ArtSpec& a)
{
    const HI_U32 rowSize = (a.w * 3 + 3) / 4 * 4;
    const HI_U32 imageSize = rowSize * a.h;
    std::vector<HI_U8> b(a.fileSize > 54 + imageSize ? a.fileSize : 54 + imageSize, 0);
    b[0] = 'B';
    b[1] = 'M';
    PutU32(b, 2, static_cast<HI_U32>(b.size()));
    PutU32(b, 10, 54);        // pixel rows
    PutU32(b, 14, 40);        // info header
    PutU32(b, 18, a.w);       // width
    PutU32(b, 22, a.h);       // height, positive: bottom-up rows
    PutU16(b, 26, 1);         // planes
    PutU16(b, 28, 24);        // bits a pixel
    PutU32(b, 34, imageSize); // compression (30) stays 0
    PutU32(b, 38, 2835);      // 72 dpi
    PutU32(b, 42, 2835);
    for (HI_U32 y = 0; y < a.h; ++y) {
        const size_t row = 54 + static_cast<size_t>(a.h - 1 - y) * rowSize;
        for (HI_U32 x = 0; x < a.w; ++x) {
            const At p = {(x + 0.5) / a.w, (y + 0.5) / a.h, static_cast<double>(a.w),
                          static_cast<double>(a.h)};
            const Rgb c = a.glyph(p);
            b[row + 3 * x] = c.b;
            b[row + 3 * x + 1] = c.g;
            b[row + 3 * x + 2] = c.r;
        }
    }
    return b;
}

// The pictures, made once on first use and never changed.
struct ArtworkStore {
    std::array<std::vector<HI_U8>, OSD_ART_NUM> images;
    ArtworkStore()
    {
        for (size_t i = 0; i < images.size(); ++i) {
            images[i] = MakeBitmap(kArt[i]);
        }
    }
};

} // namespace

const HI_U8* OSD_GetArtwork(HI_S32 art, HI_U32* pu32Size)
{
    if (art < 0 || art >= OSD_ART_NUM) {
        return nullptr;
    }
    static const ArtworkStore s_store;
    const std::vector<HI_U8>& img = s_store.images[static_cast<size_t>(art)];
    if (pu32Size != nullptr) {
        *pu32Size = static_cast<HI_U32>(img.size());
    }
    return img.data();
}
