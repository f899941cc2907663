#include "p2p/digest/crc32.h"

#include <array>
#include <cstring>

namespace
{

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

inline uint32_t step(uint32_t crc, uint8_t byte)
{
    return kTable[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

} // namespace

void ravu_p2p_crc32_init(uint32_t* state)
{
    *state = 0;
}

uint32_t ravu_p2p_crc32_update(uint32_t* state, const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = ~*state;
    // Bytes up to a 4-byte boundary, then whole words, then the rest.
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 3u) != 0) {
        crc = step(crc, *p++);
        --length;
    }
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        while (length >= 4) {
            uint32_t word = 0;
            memcpy(&word, p, sizeof(word));
            crc ^= word;
            crc = kTable[crc & 0xFFu] ^ (crc >> 8);
            crc = kTable[crc & 0xFFu] ^ (crc >> 8);
            crc = kTable[crc & 0xFFu] ^ (crc >> 8);
            crc = kTable[crc & 0xFFu] ^ (crc >> 8);
            p += 4;
            length -= 4;
        }
    }
    while (length > 0) {
        crc = step(crc, *p++);
        --length;
    }
    *state = ~crc;
    return *state;
}

uint32_t ravu_p2p_crc32_final(const uint32_t* state)
{
    return *state;
}

uint32_t ravu_p2p_crc32_calc(const void* data, size_t length)
{
    uint32_t state = 0;
    return ravu_p2p_crc32_update(&state, data, length);
}
