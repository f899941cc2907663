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
// The exact zero bits of the 64 positions from q.
__attribute__((target("avx2"))) inline uint64_t zero_bits_avx2(const uint8_t* q)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    const auto l = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, zero)));
    const auto h = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, zero)));
    return uint64_t{l} | (uint64_t{h} << 32);
}

// The 16 two-byte words from q with the low bit of their second byte cleared.
__attribute__((target("avx2"))) inline __m256i masked_words_avx2(const uint8_t* q, __m256i keep)
{
    return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)), keep);
}

// scan_blocks with 32 bytes a step. Built for AVX2 as a whole so the test is
// inlined into the loop (a target-specific test cannot be inlined into the
// shared loop); used only where the processor has AVX2.
//
// First a filter over strides of 254 positions, one load per 32 bytes: a code
// at an even distance from the stride's start has the two-byte word 00 00
// there, at an odd one the word 00 01 after it, and both are the words that
// are zero once their low bit of the second byte is cleared. Coded video
// holds such a word in few strides; only those are looked at block by block.
__attribute__((target("avx2"))) const uint8_t* scan_blocks_avx2(const uint8_t* from, const uint8_t* end)
{
    constexpr long kStride = 254; // even, and the last code covered has its word in the 256 bytes read
    constexpr long kRead = 4 * kBlock + 2;
    const __m256i keep = _mm256_set1_epi16(static_cast<short>(0xFEFF));
    const __m256i zero = _mm256_setzero_si256();
    const uint8_t* p = from;
    for (; end - p >= kRead; p += kStride) {
        const __m256i a = _mm256_min_epu16(
            _mm256_min_epu16(masked_words_avx2(p, keep), masked_words_avx2(p + 32, keep)),
            _mm256_min_epu16(masked_words_avx2(p + 64, keep), masked_words_avx2(p + 96, keep)));
        const __m256i b = _mm256_min_epu16(
            _mm256_min_epu16(masked_words_avx2(p + 128, keep), masked_words_avx2(p + 160, keep)),
            _mm256_min_epu16(masked_words_avx2(p + 192, keep), masked_words_avx2(p + 224, keep)));
        const __m256i hit = _mm256_cmpeq_epi16(_mm256_min_epu16(a, b), zero);
        if (_mm256_testz_si256(hit, hit) != 0) {
            continue;
        }
        // A code found at 254 or 255 is the first one too: none lies before it.
        for (const uint8_t* q = p; q < p + 4 * kBlock; q += kBlock) {
            if (const uint8_t* c = code_in_block(q, zero_bits_avx2(q))) {
                return c;
            }
        }
    }
    if (end - p < 3) {
        return nullptr;
    }
    for (;; p += kBlock) {
        const uint8_t* at = end - p >= kBlockRead ? p : end - kBlockRead;
        if (const uint8_t* q = code_in_block(at, zero_bits_avx2(at))) {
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

#undef RAVU_SCAN_X86
