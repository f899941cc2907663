// Share of a download done: 100 x offset / (total + 1), computed in 64 bits
// so a large image never wraps, and the +1 keeps it below 100 until the end.
#pragma once

#include "base/types.h"

#include <cstdint>

inline UINT_T download_percent(UINT_T offset, UINT_T total)
{
    return static_cast<UINT_T>(uint64_t{offset} * 100 / (uint64_t{total} + 1));
}
