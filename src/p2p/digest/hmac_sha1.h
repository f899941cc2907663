// HMAC-SHA1 (RFC 2104, 64-byte block), for STUN MESSAGE-INTEGRITY.
#pragma once

#include "p2p/digest/sha1.h"

#include <cstddef>
#include <cstdint>

struct ravu_p2p_hmac_sha1_context {
    ravu_p2p_sha1_context sha1; // inner hash
    uint8_t k_opad[64];         // key XOR 0x5C
};

// A key longer than 64 bytes is replaced by its SHA-1 digest.
void ravu_p2p_hmac_sha1_init(ravu_p2p_hmac_sha1_context* ctx, const void* key, size_t key_length);
void ravu_p2p_hmac_sha1_update(ravu_p2p_hmac_sha1_context* ctx, const void* data, size_t length);
// Writes the 20-byte MAC and wipes the context.
void ravu_p2p_hmac_sha1_final(ravu_p2p_hmac_sha1_context* ctx, uint8_t mac[20]);
void ravu_p2p_hmac_sha1(const void* data, size_t length, const void* key, size_t key_length, uint8_t mac[20]);
