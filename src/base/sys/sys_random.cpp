// Random bytes and hex strings from the kernel's generator. Every caller may use
// them for ids and nonces, so nothing here is seeded or predictable.

#include "base/sys/sys_random.h"

#include "platform/secure_random.h"

#include <array>

namespace
{
constexpr unsigned kByteValues = 256;
constexpr char kHexDigits[] = "0123456789abcdef";
} // namespace

// Each byte below `range` (range 0: below 255), uniform by rejection: a draw at
// or above the largest multiple of the bound is drawn again.
OPERATE_RET ravu_get_random_data(BYTE_T* dst, INT_T size, BYTE_T range)
{
    if (size < 1) {
        return OPRT_OK;
    }
    if (dst == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const unsigned bound = range == 0 ? 255u : range;
    const unsigned limit = kByteValues - kByteValues % bound;
    if (plat_random_bytes(dst, static_cast<size_t>(size)) != 0) {
        return OPRT_COM_ERROR;
    }
    for (INT_T i = 0; i < size; ++i) {
        while (dst[i] >= limit) {
            if (plat_random_bytes(&dst[i], 1) != 0) {
                return OPRT_COM_ERROR;
            }
        }
        dst[i] = static_cast<BYTE_T>(dst[i] % bound);
    }
    return OPRT_OK;
}

// `size` lowercase hex characters, no terminator added.
OPERATE_RET ravu_get_random_string(CHAR_T* dst, INT_T size)
{
    if (size < 1) {
        return OPRT_OK;
    }
    if (dst == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::array<BYTE_T, 64> bytes{};
    for (INT_T done = 0; done < size;) {
        const INT_T chunk = size - done < static_cast<INT_T>(bytes.size() * 2)
                                ? size - done
                                : static_cast<INT_T>(bytes.size() * 2);
        if (plat_random_bytes(bytes.data(), static_cast<size_t>(chunk + 1) / 2) != 0) {
            return OPRT_COM_ERROR;
        }
        for (INT_T i = 0; i < chunk; ++i) {
            const BYTE_T b = bytes[static_cast<size_t>(i / 2)];
            dst[done + i] = kHexDigits[(i % 2 == 0 ? b : b >> 4) & 0x0F];
        }
        done += chunk;
    }
    return OPRT_OK;
}

// Four bytes of range 0 joined little-endian, as callers have always received.
UINT_T ravu_random(VOID_T)
{
    std::array<BYTE_T, 4> b{};
    ravu_get_random_data(b.data(), static_cast<INT_T>(b.size()), 0);
    return static_cast<UINT_T>(b[0]) | static_cast<UINT_T>(b[1]) << 8 | static_cast<UINT_T>(b[2]) << 16 |
           static_cast<UINT_T>(b[3]) << 24;
}
