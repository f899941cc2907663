// The 256-entry table of a reflected CRC, built at compile time.
#pragma once

#include <array>
#include <cstddef>

template <typename T> constexpr std::array<T, 256> crc_reflected_table(T poly)
{
    std::array<T, 256> t{};
    for (unsigned n = 0; n < 256; ++n) {
        T c = static_cast<T>(n);
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) ? static_cast<T>(poly ^ (c >> 1)) : static_cast<T>(c >> 1);
        }
        t[n] = c;
    }
    return t;
}
