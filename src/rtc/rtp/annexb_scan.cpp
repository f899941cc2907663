#include "rtc/rtp/annexb_scan.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define RAVU_SCAN_X86 1
#endif

namespace
{

// Positions looked at together; the code at the last one reads two bytes on.
constexpr long kBlock = 64;
constexpr long kBlockRead = kBlock + 2;

bool code_at(const uint8_t* p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

// The first code at one of the 64 positions from p, given their zero bits
// (bit j: p[j] is zero). Only a zero followed by a zero can start one; the
// last position, whose follower is past the block, whenever it is zero.
const uint8_t* code_in_block(const uint8_t* p, uint64_t zeros)
{
    uint64_t pairs = zeros & ((zeros >> 1) | (uint64_t{1} << 63));
    while (pairs != 0) {
        const uint8_t* q = p + __builtin_ctzll(pairs);
        if (code_at(q)) {
            return q;
        }
        pairs &= pairs - 1;
    }
    return nullptr;
}

#if defined(RAVU_SCAN_X86)
// SSE2 is in every x86-64 processor.
uint64_t zero_bits(const uint8_t* p)
{
    uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const auto m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
        bits |= uint64_t{m} << (16 * k);
    }
    return bits;
}
#else
// A word at a time: a word holds a zero byte exactly when the test is non-zero.
uint64_t zero_bits(const uint8_t* p)
{
    constexpr uint64_t kLow = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t bits = 0;
    for (int w = 0; w < 8; ++w) {
        uint64_t word = 0;
        std::memcpy(&word, p + 8 * w, sizeof(word));
        if (((word - kLow) & ~word & kHigh) == 0) {
            continue;
        }
        for (int i = 0; i < 8; ++i) {
            if (p[8 * w + i] == 0) {
                bits |= uint64_t{1} << (8 * w + i);
            }
        }
    }
    return bits;
}
#endif

// The blocks from `from` on, the last one ending at the range's end: the
// positions it shares with the block before hold no code, so a find is new.
// The range holds at least one block.
const uint8_t* scan_blocks(const uint8_t* from, const uint8_t* end)
{
    for (const uint8_t* p = from;; p += kBlock) {
        const uint8_t* at = end - p >= kBlockRead ? p : end - kBlockRead;
        if (const uint8_t* q = code_in_block(at, zero_bits(at))) {
            return q;
        }
        if (at != p || end - (p + kBlock) < 3) {
            return nullptr;
        }
    }
}

#if defined(RAVU_SCAN_X86)
// scan_blocks with 32 bytes a step. Built for AVX2 as a whole so the test is
// inlined into the loop (a target-specific test cannot be inlined into the
// shared loop); used only where the processor has AVX2.
__attribute__((target("avx2"))) const uint8_t* scan_blocks_avx2(const uint8_t* from, const uint8_t* end)
{
    const __m256i zero = _mm256_setzero_si256();
    for (const uint8_t* p = from;; p += kBlock) {
        const uint8_t* at = end - p >= kBlockRead ? p : end - kBlockRead;
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
        const auto l = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, zero)));
        const auto h = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, zero)));
        if (const uint8_t* q = code_in_block(at, uint64_t{l} | (uint64_t{h} << 32))) {
            return q;
        }
        if (at != p || end - (p + kBlock) < 3) {
            return nullptr;
        }
    }
}

bool has_avx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return avx2;
}
#endif

} // namespace

const uint8_t* ravu_rtc_find_start_code(const uint8_t* from, const uint8_t* end)
{
    if (end - from < kBlockRead) {
        for (const uint8_t* p = from; end - p >= 3; ++p) {
            if (code_at(p)) {
                return p;
            }
        }
        return nullptr;
    }
#if defined(RAVU_SCAN_X86)
    if (has_avx2()) {
        return scan_blocks_avx2(from, end);
    }
#endif
    return scan_blocks(from, end);
}
