/*
 * Thin mbedtls SHA-1 wrapper: init sets up and starts a context, update feeds bytes, and final
 * writes the digest and then frees the context.
 */
#include "p2p/digest/sha1.h"

void ravu_p2p_sha1_init(ravu_p2p_sha1_context* ctx)
{
    mbedtls_sha1_init(&ctx->sha1);
    mbedtls_sha1_starts_ret(&ctx->sha1);
}

void ravu_p2p_sha1_update(ravu_p2p_sha1_context* ctx, const void* data, size_t length)
{
    mbedtls_sha1_update_ret(&ctx->sha1, static_cast<const unsigned char*>(data), length);
}

void ravu_p2p_sha1_final(ravu_p2p_sha1_context* ctx, uint8_t digest[20])
{
    mbedtls_sha1_finish_ret(&ctx->sha1, digest);
    mbedtls_sha1_free(&ctx->sha1);
}
