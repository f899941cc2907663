// MD5 (RFC 1321), for the TURN long-term key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mbedtls/md5.h>

struct ravu_p2p_md5_context {
    mbedtls_md5_context md5;
};

void ravu_p2p_md5_init(ravu_p2p_md5_context* ctx);
void ravu_p2p_md5_update(ravu_p2p_md5_context* ctx, const void* data, size_t length);
// Writes the 16-byte digest and wipes the context.
void ravu_p2p_md5_final(ravu_p2p_md5_context* ctx, uint8_t digest[16]);
