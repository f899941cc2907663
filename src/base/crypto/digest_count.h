// Our digest records count bits hashed; mbedtls counts bytes. Both as two
// 32-bit words, low word first.
#pragma once

#include <cstdint>

inline void bits_to_bytes(uint32_t bits_lo, uint32_t bits_hi, uint32_t bytes[2])
{
    const uint64_t bytes64 = ((static_cast<uint64_t>(bits_hi) << 32) | bits_lo) >> 3;
    bytes[0] = static_cast<uint32_t>(bytes64);
    bytes[1] = static_cast<uint32_t>(bytes64 >> 32);
}

inline void bytes_to_bits(const uint32_t bytes[2], uint32_t* bits_lo, uint32_t* bits_hi)
{
    const uint64_t bits64 = ((static_cast<uint64_t>(bytes[1]) << 32) | bytes[0]) << 3;
    *bits_lo = static_cast<uint32_t>(bits64);
    *bits_hi = static_cast<uint32_t>(bits64 >> 32);
}
