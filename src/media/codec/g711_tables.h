// The device's G.711 tables, computed by the compiler from the segment rules
// of ITU-T G.711. The emulated chip decoder in platform/media/g711 is a
// separate stand-in for the chip (plain ITU, without the two mu-law
// exceptions below) and shares no code with these tables on purpose.
#pragma once

#include <array>
#include <cstdint>

namespace g711
{

// Largest magnitude a table covers; -32768 is clamped to it.
inline constexpr int kMaxMagnitude = 32767;

// mu-law code of a positive sample, indexed by (magnitude - 4) >> 3; a
// magnitude up to 3 has no entry (the bare mask 0xFF is its code).
constexpr uint8_t ulaw_code_of(int magnitude)
{
    constexpr int kClip = 8159; // largest 14-bit magnitude the law codes
    int v = magnitude >> 2;     // 14-bit resolution
    if (v > kClip) {
        v = kClip;
    }
    v += 33; // bias, in 14-bit units
    int seg = 0;
    while (seg < 8 && v > (0x40 << seg) - 1) {
        ++seg;
    }
    if (seg == 8) {
        return 0x80; // top of the range
    }
    const int code = (seg << 4) | ((v >> (seg + 1)) & 0x0F);
    return static_cast<uint8_t>(code ^ 0xFF);
}

// A-law code of a positive sample, indexed by magnitude >> 4.
constexpr uint8_t alaw_code_of(int magnitude)
{
    const int v = magnitude >> 3; // 13-bit resolution
    int seg = 0;
    while (seg < 7 && v > (0x20 << seg) - 1) {
        ++seg;
    }
    int code = seg << 4;
    code |= seg < 2 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F;
    return static_cast<uint8_t>(code ^ 0xD5);
}

constexpr int16_t ulaw_expand(uint8_t code)
{
    // The device's mu-law expansion gives +-2 instead of 0 for the two zero codes.
    if (code == 0x7F) {
        return -2;
    }
    if (code == 0xFF) {
        return 2;
    }
    const int u = static_cast<uint8_t>(~code);
    const int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

constexpr int16_t alaw_expand(uint8_t code)
{
    const int a = code ^ 0x55;
    const int seg = (a & 0x70) >> 4;
    int t = (a & 0x0F) << 4;
    t += seg == 0 ? 8 : 0x108;
    if (seg > 1) {
        t <<= seg - 1;
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

template <typename T, size_t N, typename F> constexpr std::array<T, N> make_table(F entry)
{
    std::array<T, N> t{};
    for (size_t i = 0; i < N; ++i) {
        t[i] = entry(i);
    }
    return t;
}

inline constexpr auto kLinearToUlaw =
    make_table<uint8_t, 4096>([](size_t i) { return ulaw_code_of(static_cast<int>(i) * 8 + 4); });
inline constexpr auto kLinearToAlaw =
    make_table<uint8_t, 2048>([](size_t i) { return alaw_code_of(static_cast<int>(i) * 16); });
inline constexpr auto kUlawToLinear =
    make_table<int16_t, 256>([](size_t i) { return ulaw_expand(static_cast<uint8_t>(i)); });
inline constexpr auto kAlawToLinear =
    make_table<int16_t, 256>([](size_t i) { return alaw_expand(static_cast<uint8_t>(i)); });

// Spot checks of the generated tables against the law's known code points.
static_assert(kLinearToUlaw[0] == 0xFE && kLinearToUlaw[4095] == 0x80);
static_assert(kLinearToAlaw[0] == 0xD5 && kLinearToAlaw[2047] == 0xAA);
static_assert(kUlawToLinear[0x00] == -32124 && kUlawToLinear[0x80] == 32124);
static_assert(kAlawToLinear[0xD5] == 8 && kAlawToLinear[0x2A] == -32256);

} // namespace g711
