// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, init and final XOR 0xFFFFFFFF),
// as the STUN FINGERPRINT uses it; the caller applies the STUN XOR. The state
// always holds the finished CRC of the bytes so far, so updates may be split
// anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

void ravu_p2p_crc32_init(uint32_t* state);
uint32_t ravu_p2p_crc32_update(uint32_t* state, const void* data, size_t length);
uint32_t ravu_p2p_crc32_final(const uint32_t* state);
uint32_t ravu_p2p_crc32_calc(const void* data, size_t length);
