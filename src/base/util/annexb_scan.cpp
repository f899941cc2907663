#include "base/util/annexb_scan.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define RAVU_ANNEXB_X86 1
#endif

namespace
{

// Positions looked at together; the code at the last one reads two bytes on.
constexpr long kScanBlock = 64;
constexpr long kScanRead = kScanBlock + 2;

bool annexb_code_at(const uint8_t* p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

// The first code at one of the 64 positions from p, given their zero bits
// (bit j: p[j] is zero). Only a zero followed by a zero can start one; the
// last position, whose follower is past the block, whenever it is zero.
const uint8_t* annexb_code_in_block(const uint8_t* p, uint64_t zeros)
{
    uint64_t pairs = zeros & ((zeros >> 1) | (uint64_t{1} << 63));
    while (pairs != 0) {
        const uint8_t* q = p + __builtin_ctzll(pairs);
        if (annexb_code_at(q)) {
            return q;
        }
        pairs &= pairs - 1;
    }
    return nullptr;
}

#if defined(RAVU_ANNEXB_X86)
// SSE2 is in every x86-64 processor.
uint64_t annexb_zero_bits(const uint8_t* p)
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
uint64_t annexb_zero_bits(const uint8_t* p)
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
const uint8_t* annexb_scan_blocks(const uint8_t* from, const uint8_t* end)
{
    for (const uint8_t* p = from;; p += kScanBlock) {
        const uint8_t* at = end - p >= kScanRead ? p : end - kScanRead;
        if (const uint8_t* q = annexb_code_in_block(at, annexb_zero_bits(at))) {
            return q;
        }
        if (at != p || end - (p + kScanBlock) < 3) {
            return nullptr;
        }
    }
}

#if defined(RAVU_ANNEXB_X86)
// The exact zero bits of the 64 positions from q.
__attribute__((target("avx2"))) inline uint64_t annexb_zero_bits_avx2(const uint8_t* q)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    const auto l = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, zero)));
    const auto h = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, zero)));
    return uint64_t{l} | (uint64_t{h} << 32);
}

// The 16 two-byte words from q with the low bit of their second byte cleared.
__attribute__((target("avx2"))) inline __m256i annexb_masked_words_avx2(const uint8_t* q, __m256i keep)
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
__attribute__((target("avx2"))) const uint8_t* annexb_scan_blocks_avx2(const uint8_t* from,
                                                                       const uint8_t* end)
{
    constexpr long kScanStride = 254; // even, and the last code covered has its word in the 256 bytes read
    constexpr long kStrideRead = 4 * kScanBlock + 2;
    const __m256i keep = _mm256_set1_epi16(static_cast<short>(0xFEFF));
    const __m256i zero = _mm256_setzero_si256();
    const uint8_t* p = from;
    for (; end - p >= kStrideRead; p += kScanStride) {
        const __m256i a = _mm256_min_epu16(
            _mm256_min_epu16(annexb_masked_words_avx2(p, keep), annexb_masked_words_avx2(p + 32, keep)),
            _mm256_min_epu16(annexb_masked_words_avx2(p + 64, keep), annexb_masked_words_avx2(p + 96, keep)));
        const __m256i b = _mm256_min_epu16(_mm256_min_epu16(annexb_masked_words_avx2(p + 128, keep),
                                                            annexb_masked_words_avx2(p + 160, keep)),
                                           _mm256_min_epu16(annexb_masked_words_avx2(p + 192, keep),
                                                            annexb_masked_words_avx2(p + 224, keep)));
        const __m256i hit = _mm256_cmpeq_epi16(_mm256_min_epu16(a, b), zero);
        if (_mm256_testz_si256(hit, hit) != 0) {
            continue;
        }
        // A code found at 254 or 255 is the first one too: none lies before it.
        for (const uint8_t* q = p; q < p + 4 * kScanBlock; q += kScanBlock) {
            if (const uint8_t* c = annexb_code_in_block(q, annexb_zero_bits_avx2(q))) {
                return c;
            }
        }
    }
    if (end - p < 3) {
        return nullptr;
    }
    for (;; p += kScanBlock) {
        const uint8_t* at = end - p >= kScanRead ? p : end - kScanRead;
        if (const uint8_t* q = annexb_code_in_block(at, annexb_zero_bits_avx2(at))) {
            return q;
        }
        if (at != p || end - (p + kScanBlock) < 3) {
            return nullptr;
        }
    }
}

bool annexb_has_avx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return avx2;
}
#endif

// Whether a code (three- or four-byte) begins at p, reading nothing at or past end.
bool annexb_code_begins(const uint8_t* p, const uint8_t* end)
{
    const long left = end - p;
    if (left < 3 || p[0] != 0 || p[1] != 0) {
        return false;
    }
    return p[2] == 1 || (left >= 4 && p[2] == 0 && p[3] == 1);
}

// A code can begin only at a zero followed by a zero; the last of 64
// positions, whose follower lies in the next block, whenever it is zero.
inline uint64_t annexb_candidates(uint64_t zeros)
{
    return zeros & ((zeros >> 1) | (uint64_t{1} << 63));
}

// The first of the candidate positions from p where a code begins, or -1.
long annexb_first_code(const uint8_t* p, uint64_t candidates, const uint8_t* end)
{
    while (candidates != 0) {
        const int j = __builtin_ctzll(candidates);
        if (annexb_code_begins(p + j, end)) {
            return j;
        }
        candidates &= candidates - 1;
    }
    return -1;
}

// Below a block's length: a byte at a time.
size_t annexb_copy_bytes(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t* end)
{
    for (size_t i = 0; i < n; ++i) {
        dst[i] = src[i];
        if (src[i] == 0 && annexb_code_begins(src + i, end)) {
            return i;
        }
    }
    return n;
}

// 64 bytes copied and their zero bits, from the scan's block test (a second
// read of bytes already in the first level of cache).
uint64_t annexb_copy64(uint8_t* dst, const uint8_t* src)
{
    const uint64_t zeros = annexb_zero_bits(src);
    std::memcpy(dst, src, kScanBlock);
    return zeros;
}

// Blocks of 64 from the start; what is left, when n holds a block, as one
// more block ending at n whose positions already looked at are masked out.
size_t annexb_copy_blocks(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t* end)
{
    size_t i = 0;
    for (; i + kScanBlock <= n; i += kScanBlock) {
        const uint64_t c = annexb_candidates(annexb_copy64(dst + i, src + i));
        if (c != 0) {
            const long j = annexb_first_code(src + i, c, end);
            if (j >= 0) {
                return i + static_cast<size_t>(j);
            }
        }
    }
    if (i == n) {
        return n;
    }
    if (n < static_cast<size_t>(kScanBlock)) {
        return annexb_copy_bytes(dst, src, n, end);
    }
    const size_t at = n - kScanBlock;
    const uint64_t c = annexb_candidates(annexb_copy64(dst + at, src + at)) & (~uint64_t{0} << (i - at));
    const long j = annexb_first_code(src + at, c, end);
    return j >= 0 ? at + static_cast<size_t>(j) : n;
}

#if defined(RAVU_ANNEXB_X86)
// A code beginning at one of the positions [i - 1, i + len) (i - 1 only when
// i > 0); -1 when none. 64 positions at a time, reading on to end where the
// range stops short of a block, else a block ending with the range.
__attribute__((target("avx2"))) long annexb_code_from_avx2(const uint8_t* src, size_t i, size_t len,
                                                           const uint8_t* end)
{
    if (i > 0 && annexb_code_begins(src + i - 1, end)) {
        return static_cast<long>(i - 1);
    }
    const size_t stop = i + len;
    const auto readable = static_cast<size_t>(end - src);
    for (size_t k = i; k < stop; k += kScanBlock) {
        const size_t part = stop - k < static_cast<size_t>(kScanBlock) ? stop - k : kScanBlock;
        size_t at = k;
        uint64_t c = 0;
        if (part == static_cast<size_t>(kScanBlock) || k + kScanBlock <= readable) {
            c = annexb_candidates(annexb_zero_bits_avx2(src + k));
            c &= part == static_cast<size_t>(kScanBlock) ? ~uint64_t{0} : (uint64_t{1} << part) - 1;
        } else if (stop >= static_cast<size_t>(kScanBlock)) {
            at = stop - kScanBlock;
            c = annexb_candidates(annexb_zero_bits_avx2(src + at)) & (~uint64_t{0} << (k - at));
        } else {
            for (; k < stop; ++k) {
                if (annexb_code_begins(src + k, end)) {
                    return static_cast<long>(k);
                }
            }
            return -1;
        }
        if (c != 0) {
            const long j = annexb_first_code(src + at, c, end);
            if (j >= 0) {
                return static_cast<long>(at) + j;
            }
        }
    }
    return -1;
}

// Copies 128 bytes from src and tells whether they may hold a code, tested as
// the search's strides are: a code at an even distance from the start has
// the word 00 00 there, at an odd one the word 00 01 after it (the next
// step's first word, for the last position), both zero once the low bit of
// their second byte is cleared. Few steps of coded video hold one.
__attribute__((target("avx2"))) inline bool annexb_copy_step_avx2(uint8_t* dst, const uint8_t* src)
{
    const __m256i keep = _mm256_set1_epi16(static_cast<short>(0xFEFF));
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 96), d);
    const __m256i m =
        _mm256_min_epu16(_mm256_min_epu16(_mm256_and_si256(a, keep), _mm256_and_si256(b, keep)),
                         _mm256_min_epu16(_mm256_and_si256(c, keep), _mm256_and_si256(d, keep)));
    const __m256i hit = _mm256_cmpeq_epi16(m, _mm256_setzero_si256());
    return _mm256_testz_si256(hit, hit) == 0;
}

// The copy 128 bytes a step, the last step ending at n; only steps that may
// hold a code are looked at closely, with the position before the step,
// whose code the step before cannot see.
__attribute__((target("avx2"))) size_t annexb_copy_blocks_avx2(uint8_t* dst, const uint8_t* src, size_t n,
                                                               const uint8_t* end)
{
    constexpr size_t kStep = 2 * kScanBlock;
    if (n < kStep) {
        if (n > 0) {
            std::memcpy(dst, src, n);
        }
        const long j = annexb_code_from_avx2(src, 0, n, end);
        return j >= 0 ? static_cast<size_t>(j) : n;
    }
    if (annexb_copy_step_avx2(dst, src)) {
        const long j = annexb_code_from_avx2(src, 0, kStep, end);
        if (j >= 0) {
            return static_cast<size_t>(j);
        }
    }
    // The steps after the first store to whole 32-byte lines of dst, going
    // back over a few positions already looked at.
    size_t i = kStep - (reinterpret_cast<uintptr_t>(dst + kStep) & 31);
    for (; i + kStep <= n; i += kStep) {
        if (annexb_copy_step_avx2(dst + i, src + i)) {
            const long j = annexb_code_from_avx2(src, i, kStep, end);
            if (j >= 0) {
                return static_cast<size_t>(j);
            }
        }
    }
    // The last step ends at n; its positions before i were looked at. A code
    // at a step's last position shows only in the step after.
    if (i < n) {
        if (annexb_copy_step_avx2(dst + n - kStep, src + n - kStep)) {
            const long j = annexb_code_from_avx2(src, i, n - i, end);
            return j >= 0 ? static_cast<size_t>(j) : n;
        }
        if (annexb_code_begins(src + i - 1, end)) {
            return i - 1;
        }
    }
    return annexb_code_begins(src + n - 1, end) ? n - 1 : n;
}
#endif

} // namespace

const uint8_t* ravu_find_start_code(const uint8_t* from, const uint8_t* end)
{
    if (end - from < kScanRead) {
        for (const uint8_t* p = from; end - p >= 3; ++p) {
            if (annexb_code_at(p)) {
                return p;
            }
        }
        return nullptr;
    }
#if defined(RAVU_ANNEXB_X86)
    if (annexb_has_avx2()) {
        return annexb_scan_blocks_avx2(from, end);
    }
#endif
    return annexb_scan_blocks(from, end);
}

size_t ravu_copy_to_start_code(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t* end,
                               bool* code_at_n)
{
    size_t copied = 0;
#if defined(RAVU_ANNEXB_X86)
    if (annexb_has_avx2()) {
        copied = annexb_copy_blocks_avx2(dst, src, n, end);
    } else {
        copied = annexb_copy_blocks(dst, src, n, end);
    }
#else
    copied = annexb_copy_blocks(dst, src, n, end);
#endif
    if (code_at_n != nullptr) {
        *code_at_n = copied == n && annexb_code_begins(src + n, end);
    }
    return copied;
}

#undef RAVU_ANNEXB_X86
