// The start-code search against a byte-by-byte search: codes planted at every
// position of ranges of every length up to a few blocks, over zero-dense
// bytes and over bytes without a zero (as most of coded video), so block and
// stride edges, the last block and the short-range path all meet codes,
// near-codes (00 00 00, 00 00 02) and none. The copy that stops at a code:
// a table of the cases that matter at a piece's edges, then the same kind of
// planted-code sweep against a byte-by-byte reference, with a guard after the
// destination.
#include "base/util/annexb_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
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

// Pseudo-random bytes without a start code (never a 01 byte), dense in zeros
// or without any, the same for a seed on every run.
std::vector<uint8_t> codeless_bytes(size_t n, uint32_t seed, bool zero_dense)
{
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        const uint32_t r = seed >> 24;
        b = zero_dense && r % 3 == 0 ? 0 : (r % 7 == 0 ? 2 : static_cast<uint8_t>(r | 4));
    }
    return bytes;
}

TEST(AnnexbScan, AgreesWithAByteByByteSearch)
{
    for (const bool zero_dense : {true, false}) {
        SCOPED_TRACE(zero_dense ? "zero-dense" : "no zero");
        std::vector<uint8_t> bytes = codeless_bytes(800, 7, zero_dense);
        uint8_t* base = bytes.data() + 5; // not aligned
        // Two strides of the filter and the blocks after them.
        for (long len = 0; len <= 600; ++len) {
            const uint8_t* end = base + len;
            ASSERT_EQ(ravu_find_start_code(base, end), naive(base, end)) << "no code, len " << len;
            for (long at = 0; at < len; ++at) {
                const std::array<uint8_t, 3> kept{base[at], base[at + 1], base[at + 2]};
                base[at] = 0;
                base[at + 1] = 0;
                base[at + 2] = 1;
                ASSERT_EQ(ravu_find_start_code(base, end), naive(base, end))
                    << "len " << len << " code at " << at;
                std::copy(kept.begin(), kept.end(), base + at);
            }
        }
    }
}

// The reference: the first position before n where a three- or four-byte
// code begins, reading up to end.
bool begins(const uint8_t* p, const uint8_t* end)
{
    return (end - p >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
           (end - p >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

size_t naive_copy_stop(const uint8_t* src, size_t n, const uint8_t* end, bool* at_n)
{
    for (size_t j = 0; j < n; ++j) {
        if (begins(src + j, end)) {
            *at_n = false;
            return j;
        }
    }
    *at_n = begins(src + n, end);
    return n;
}

struct CopyCase {
    const char* name;
    std::vector<uint8_t> bytes; // the readable source, up to end
    size_t n;                   // the piece copied
    size_t copied;
    bool code_at_n;
};

// Filler without zeros, with bytes planted at given positions.
std::vector<uint8_t> filler(size_t len, std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> plants)
{
    std::vector<uint8_t> v(len, 0x41);
    for (const auto& [at, b] : plants) {
        std::copy(b.begin(), b.end(), v.begin() + static_cast<long>(at));
    }
    return v;
}

TEST(AnnexbCopy, StopsAtTheFirstCodeOfAPiece)
{
    const std::vector<CopyCase> cases = {
        {"empty input", {}, 0, 0, false},
        {"empty piece before a code", {0, 0, 1, 0x65}, 0, 0, true},
        {"two bytes, no room for a code", {0, 0}, 2, 2, false},
        {"three-byte code first", {0, 0, 1, 0x65}, 4, 0, false},
        {"four-byte code first", {0, 0, 0, 1, 0x65}, 5, 0, false},
        {"three-byte code inside", {0xAA, 0xBB, 0, 0, 1, 0xCC}, 6, 2, false},
        {"four-byte code counts from its first zero", {0xAA, 0, 0, 0, 1, 0xCC}, 6, 1, false},
        {"extra zeros before a code", {0xAA, 0, 0, 0, 0, 1}, 6, 2, false},
        {"emulation-prevention runs", {0, 0, 3, 0, 0, 3, 1, 0, 0, 2, 0, 0, 0, 3}, 14, 14, false},
        {"code straddles the piece end", {0xAA, 0xBB, 0, 0, 1}, 3, 2, false},
        {"four-byte code's first zero is the piece's last byte", {0xAA, 0xBB, 0, 0, 0, 1}, 3, 2, false},
        {"three-byte code right after the piece", {0xAA, 0xBB, 0, 0, 1}, 2, 2, true},
        {"four-byte code right after the piece", {0xAA, 0, 0, 0, 1}, 1, 1, true},
        {"code cut off by the end", {0xAA, 0, 0}, 3, 3, false},
        {"zeros up to the end", {0xAA, 0, 0, 0}, 2, 2, false},
        {"code on the last position of a block", filler(200, {{63, {0, 0, 1}}}), 200, 63, false},
        {"code across two blocks", filler(200, {{62, {0, 0, 0, 1}}}), 200, 62, false},
        {"code first in the second block", filler(200, {{64, {0, 0, 1}}}), 200, 64, false},
        {"code in the overlapping last block", filler(100, {{97, {0, 0, 1}}}), 100, 97, false},
        {"code at the last position of a 128-byte step", filler(260, {{255, {0, 0, 1}}}), 256, 255, false},
        {"code after a long piece", filler(300, {{256, {0, 0, 0, 1}}}), 256, 256, true},
        {"zero pairs without a code in every block",
         filler(300, {{10, {0, 0, 3}}, {63, {0, 0, 2}}, {127, {0, 0, 0, 2}}, {298, {0, 0}}}), 300, 300,
         false},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> dst(c.n + 16, 0xEE);
        bool at_n = !c.code_at_n;
        const size_t copied =
            ravu_copy_to_start_code(dst.data(), c.bytes.data(), c.n, c.bytes.data() + c.bytes.size(), &at_n);
        EXPECT_EQ(copied, c.copied);
        EXPECT_EQ(at_n, c.code_at_n);
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.begin() + static_cast<long>(copied), dst.begin()));
        EXPECT_TRUE(std::all_of(dst.begin() + static_cast<long>(c.n), dst.end(), [](uint8_t b) {
            return b == 0xEE;
        })) << "written past the piece";
    }
}

TEST(AnnexbCopy, AgreesWithAByteByByteReference)
{
    for (const bool zero_dense : {true, false}) {
        SCOPED_TRACE(zero_dense ? "zero-dense" : "no zero");
        std::vector<uint8_t> bytes = codeless_bytes(400, 11, zero_dense);
        uint8_t* src = bytes.data() + 3; // not aligned
        std::vector<uint8_t> dst(300);
        for (const size_t len : {size_t{0}, size_t{5}, size_t{63}, size_t{64}, size_t{65}, size_t{128},
                                 size_t{130}, size_t{200}, size_t{256}, size_t{257}}) {
            const uint8_t* end = src + len + 4; // codes may straddle the piece
            for (size_t at = 0; at < len + 2; ++at) {
                for (const bool four : {false, true}) {
                    std::array<uint8_t, 4> kept{};
                    std::memcpy(kept.data(), src + at, 4);
                    const std::array<uint8_t, 4> code = four ? std::array<uint8_t, 4>{0, 0, 0, 1}
                                                             : std::array<uint8_t, 4>{0, 0, 1, src[at + 3]};
                    std::memcpy(src + at, code.data(), 4);
                    // Every alignment of the destination, as packets lie in their blocks.
                    uint8_t* to = dst.data() + at % 32;
                    std::fill(dst.begin(), dst.end(), 0xEE);
                    bool want_at_n = false;
                    const size_t want = naive_copy_stop(src, len, end, &want_at_n);
                    bool at_n = !want_at_n;
                    const size_t got = ravu_copy_to_start_code(to, src, len, end, &at_n);
                    ASSERT_EQ(got, want) << "len " << len << " code at " << at << (four ? " (four)" : "");
                    ASSERT_EQ(at_n, want_at_n) << "len " << len << " code at " << at;
                    ASSERT_EQ(std::memcmp(to, src, got), 0) << "len " << len << " code at " << at;
                    ASSERT_EQ(to[len], 0xEE) << "written past the piece, len " << len;
                    std::memcpy(src + at, kept.data(), 4);
                }
            }
        }
    }
}

} // namespace
