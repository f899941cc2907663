/*
 * Computes an 8-bit CRC, start value 0 and no final XOR, one table lookup per byte; the table is
 * built at compile time from the reflected polynomial 0x8C.
 */
#include "base/crc8.h"

#include <array>

namespace
{

// Entry n is the CRC of the single byte n after eight right shifts.
constexpr std::array<uint8_t, 256> make_table()
{
    std::array<uint8_t, 256> t{};
    for (unsigned n = 0; n < 256; ++n) {
        unsigned c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) ? 0x8Cu ^ (c >> 1) : c >> 1;
        }
        t[n] = static_cast<uint8_t>(c);
    }
    return t;
}

constexpr std::array<uint8_t, 256> kTable = make_table();

} // namespace

BYTE_T get_crc_8(const BYTE_T* data, USHORT_T len)
{
    uint8_t crc = 0;
    // NULL data, like len 0, gives 0.
    if (data == nullptr) {
        return crc;
    }
    for (USHORT_T i = 0; i < len; ++i) {
        crc = kTable[crc ^ data[i]];
    }
    return crc;
}
