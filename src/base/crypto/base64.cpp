/*
 * Converts bytes to base64 text and back through a 256-entry table of character values built at
 * compile time. Encoding turns each three bytes into four alphabet characters and pads a short
 * last group with "=". Decoding walks the text once, gathering four six-bit values into a group. A
 * full group, or the part left at padding or at the NUL, is flushed into bytes through emit, which
 * refuses any byte past the capacity. Both public decoders share decode and differ only in the
 * capacity they pass.
 */
#include "base/crypto/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace
{

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The three markers sit above 63, so no alphabet value can be mistaken for them.
constexpr uint8_t kPad = 0xFE;   // "="
constexpr uint8_t kSpace = 0xFD; // skipped
constexpr uint8_t kBad = 0xFF;

// Indexed by the unsigned value of every possible character.
constexpr std::array<uint8_t, 256> make_values()
{
    // Every entry starts as kBad, and only the alphabet, "=" and the six whitespace characters are
    // given other values.
    std::array<uint8_t, 256> v{};
    for (auto& x : v) {
        x = kBad;
    }
    for (uint8_t i = 0; i < 64; ++i) {
        v[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    v['='] = kPad;
    for (const unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
        v[c] = kSpace;
    }
    return v;
}

constexpr std::array<uint8_t, 256> kValues = make_values();

INT_T decode(const CHAR_T* text, BYTE_T* out, size_t cap)
{
    if (text == nullptr || out == nullptr) {
        return -2;
    }
    // The unbounded decoder passes SIZE_MAX, which becomes INT32_MAX here, so n always fits the
    // returned count.
    cap = std::min<size_t>(cap, INT32_MAX); // the count must fit the result
    std::array<uint8_t, 4> group{};
    size_t held = 0; // characters of the current group
    size_t n = 0;
    auto emit = [&](uint8_t b) {
        if (n >= cap) {
            return false;
        }
        out[n++] = b;
        return true;
    };
    // Bytes carried by the first `chars` characters of the group: 2 -> 1, 3 -> 2, 4 -> 3.
    auto flush = [&](size_t chars) {
        const uint32_t bits =
            (uint32_t{group[0]} << 18) | (uint32_t{group[1]} << 12) | (uint32_t{group[2]} << 6) | group[3];
        for (size_t i = 0; i + 1 < chars; ++i) {
            // Shifts of 16, 8 and 0 take the bytes from the top of the 24 bits. For "TQ", 19 << 18
            // | 16 << 12 gives one byte, 0x4D.
            if (!emit(static_cast<uint8_t>(bits >> (16 - 8 * i)))) {
                return false;
            }
        }
        return true;
    };
    for (const CHAR_T* p = text; *p != '\0'; ++p) {
        const uint8_t v = kValues[static_cast<unsigned char>(*p)];
        if (v == kSpace) {
            continue;
        }
        if (v == kPad) {
            // Only the third or fourth place may hold padding; it ends the text.
            if (held < 2) {
                return -1;
            }
            // Zeroing the unused places keeps bits from the previous group out of the last byte.
            for (size_t i = held; i < 4; ++i) {
                group[i] = 0;
            }
            // Returning here ignores anything after the first "=", including a second "=".
            return flush(held) ? static_cast<INT_T>(n) : -1;
        }
        if (v == kBad) {
            return -1;
        }
        group[held++] = v;
        if (held == 4) {
            if (!flush(4)) {
                return -1;
            }
            held = 0;
        }
    }
    if (held == 1) {
        return -1; // six bits carry no byte
    }
    for (size_t i = held; i < 4; ++i) {
        group[i] = 0;
    }
    return (held == 0 || flush(held)) ? static_cast<INT_T>(n) : -1;
}

} // namespace

CHAR_T* ravu_base64_encode(const BYTE_T* bindata, CHAR_T* base64, INT_T binlength)
{
    if (base64 == nullptr) {
        return nullptr;
    }
    INT_T j = 0;
    // A null bindata or a binlength of 0 or less skips the loop and writes only the NUL. For the
    // single byte 0x4D the loop writes "TQ==".
    for (INT_T i = 0; bindata != nullptr && i < binlength; i += 3) {
        const INT_T left = binlength - i;
        const uint32_t b0 = bindata[i];
        const uint32_t b1 = left > 1 ? bindata[i + 1] : 0;
        const uint32_t b2 = left > 2 ? bindata[i + 2] : 0;
        const uint32_t bits = (b0 << 16) | (b1 << 8) | b2;
        base64[j++] = kAlphabet[(bits >> 18) & 0x3F];
        base64[j++] = kAlphabet[(bits >> 12) & 0x3F];
        base64[j++] = left > 1 ? kAlphabet[(bits >> 6) & 0x3F] : '=';
        base64[j++] = left > 2 ? kAlphabet[bits & 0x3F] : '=';
    }
    base64[j] = '\0';
    return base64;
}

INT_T ravu_base64_decode(const CHAR_T* base64, BYTE_T* bindata)
{
    return decode(base64, bindata, SIZE_MAX);
}

INT_T ravu_base64_decode_n(const CHAR_T* base64, BYTE_T* bindata, size_t bin_size)
{
    return decode(base64, bindata, bin_size);
}
