// The Annex-B start-code search shared by the engine's packetizer and the
// transfer module's Annex-B functions. memchr finds the 01 byte, so frame
// bytes are scanned at memory speed rather than one compare at a time.
#pragma once

#include <cstdint>
#include <cstring>

// The first 00 00 01 that starts at or after from and ends before end; null
// when there is none.
inline const uint8_t* ravu_rtc_find_start_code(const uint8_t* from, const uint8_t* end)
{
    if (end - from < 3) {
        return nullptr;
    }
    const uint8_t* p = from + 2;
    while (p < end) {
        p = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<size_t>(end - p)));
        if (p == nullptr) {
            return nullptr;
        }
        if (p[-1] == 0 && p[-2] == 0) {
            return p - 2;
        }
        ++p;
    }
    return nullptr;
}
