// links: capture
// Arbitrary bytes as an in-memory BMP of that length, drawn into a 300x480
// ARGB1555 canvas with a 600-byte stride as the overlays draw theirs. Whatever
// the header claims, nothing may be written past the canvas: a guard after it
// must keep its bytes.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capture/sample_comm_region.h"

namespace
{
const HI_U32 kW = 300;
const HI_U32 kH = 480;
const HI_U32 kStride = 600;
const size_t kGuard = 4096;
const uint8_t kGuardByte = 0xA5;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> mem(static_cast<size_t>(kStride) * kH + kGuard);
    std::fill(mem.begin(), mem.end(), kGuardByte);
    BITMAP_S bitmap{};
    bitmap.pData = mem.data();
    SIZE_S canvas = {kW, kH};
    const int length = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    REGION_MST_UpdateCanvas(data, &bitmap, HI_TRUE, 0xFC00, &canvas, kStride, PIXEL_FORMAT_ARGB_1555, length);
    if (!std::all_of(mem.end() - kGuard, mem.end(), [](uint8_t b) { return b == kGuardByte; })) {
        std::abort();
    }
    return 0;
}
