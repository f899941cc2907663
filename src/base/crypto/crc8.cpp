/*
 * Computes a reflected CRC-8 from an initial 0 with one table lookup per byte; a null buffer
 * yields 0.
 */
#include "base/crypto/crc8.h"

#include "base/crypto/crc_table.h"

namespace
{

// 0x31 reflected.
constexpr auto kCrc8Table = crc_reflected_table<uint8_t>(0x8C);

} // namespace

BYTE_T get_crc_8(const BYTE_T* data, USHORT_T len)
{
    uint8_t crc = 0;
    if (data == nullptr) {
        return crc;
    }
    for (USHORT_T i = 0; i < len; ++i) {
        crc = kCrc8Table[crc ^ data[i]];
    }
    return crc;
}
