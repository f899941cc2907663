// SHA-1 (FIPS 180), under the STUN MESSAGE-INTEGRITY HMAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mbedtls/sha1.h>

struct ravu_p2p_sha1_context {
    mbedtls_sha1_context sha1;
};

void ravu_p2p_sha1_init(ravu_p2p_sha1_context* ctx);
void ravu_p2p_sha1_update(ravu_p2p_sha1_context* ctx, const void* data, size_t length);
// Writes the 20-byte digest and wipes the context.
void ravu_p2p_sha1_final(ravu_p2p_sha1_context* ctx, uint8_t digest[20]);
