#include "p2p/digest/crc32.h"

#include "base/crypto/crc32.h"

void ravu_p2p_crc32_init(uint32_t* state)
{
    *state = 0;
}

uint32_t ravu_p2p_crc32_update(uint32_t* state, const void* data, size_t length)
{
    // The state holds the finished CRC so far; the table step runs on its inverse.
    *state = ~crc32_table_run(~*state, data, length);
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
