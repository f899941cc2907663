// The start-code search against a byte-by-byte search: codes planted at every
// position of ranges of every length up to a few blocks, over zero-dense
// bytes and over bytes without a zero (as most of coded video), so block and
// stride edges, the last block and the short-range path all meet codes,
// near-codes (00 00 00, 00 00 02) and none.
#include "rtc/rtp/annexb_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace
{

const uint8_t* naive(const uint8_t* from, const uint8_t* end)
{
    for (const uint8_t* p = from; end - p >= 3; ++p) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
            return p;
        }
    }
    return nullptr;
}

TEST(AnnexbScan, AgreesWithAByteByByteSearch)
{
    for (const bool zero_dense : {true, false}) {
        SCOPED_TRACE(zero_dense ? "zero-dense" : "no zero");
        uint32_t seed = 7;
        std::vector<uint8_t> bytes(800);
        for (uint8_t& b : bytes) {
            seed = seed * 1664525u + 1013904223u;
            const uint32_t r = seed >> 24;
            b = zero_dense && r % 3 == 0 ? 0 : (r % 7 == 0 ? 2 : static_cast<uint8_t>(r | 4)); // never 01
        }
        uint8_t* base = bytes.data() + 5; // not aligned
        // Two strides of the filter and the blocks after them.
        for (long len = 0; len <= 600; ++len) {
            const uint8_t* end = base + len;
            ASSERT_EQ(ravu_rtc_find_start_code(base, end), naive(base, end)) << "no code, len " << len;
            for (long at = 0; at < len; ++at) {
                const std::array<uint8_t, 3> kept{base[at], base[at + 1], base[at + 2]};
                base[at] = 0;
                base[at + 1] = 0;
                base[at + 2] = 1;
                ASSERT_EQ(ravu_rtc_find_start_code(base, end), naive(base, end))
                    << "len " << len << " code at " << at;
                std::copy(kept.begin(), kept.end(), base + at);
            }
        }
    }
}

} // namespace
