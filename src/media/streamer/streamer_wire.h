// Big-endian fields and the constant-time compare of the streamer's frames.
#pragma once

#include "base/types.h"

#include <cstddef>

namespace streamer_wire
{

// Stores v most significant byte first in p[0..3], so 0x01020304 becomes bytes 01 02 03 04; p
// needs four writable bytes.
inline void put_u32(BYTE_T* p, UINT_T v)
{
    p[0] = static_cast<BYTE_T>(v >> 24);
    p[1] = static_cast<BYTE_T>(v >> 16);
    p[2] = static_cast<BYTE_T>(v >> 8);
    p[3] = static_cast<BYTE_T>(v);
}

// The high half goes to p[0..3] and the low half to p[4..7], giving eight big-endian bytes.
inline void put_u64(BYTE_T* p, UINT64_T v)
{
    put_u32(p, static_cast<UINT_T>(v >> 32));
    put_u32(p + 4, static_cast<UINT_T>(v));
}

inline UINT_T get_u32(const BYTE_T* p)
{
    return (static_cast<UINT_T>(p[0]) << 24) | (static_cast<UINT_T>(p[1]) << 16) |
           (static_cast<UINT_T>(p[2]) << 8) | p[3];
}

inline UINT64_T get_u64(const BYTE_T* p)
{
    // Reverses put_u64: the first four bytes become the high 32 bits.
    return (static_cast<UINT64_T>(get_u32(p)) << 32) | get_u32(p + 4);
}

// Equal bytes, in time independent of where they differ.
inline bool same_bytes(const void* a, const void* b, size_t n)
{
    const auto* x = static_cast<const volatile BYTE_T*>(a);
    const auto* y = static_cast<const volatile BYTE_T*>(b);
    BYTE_T diff = 0;
    // Every one of the n bytes is read, and differences are ORed in with no early exit; n of zero
    // gives true.
    for (size_t i = 0; i < n; ++i) {
        diff = static_cast<BYTE_T>(diff | (x[i] ^ y[i]));
    }
    return diff == 0;
}

} // namespace streamer_wire
