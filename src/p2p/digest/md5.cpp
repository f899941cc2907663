/*
 * Thin wrapper over the mbedTLS MD5 context: init starts it, update streams bytes in, and final
 * writes the digest and frees it, so reuse needs a new init.
 */
#include "p2p/digest/md5.h"

void ravu_p2p_md5_init(ravu_p2p_md5_context* ctx)
{
    mbedtls_md5_init(&ctx->md5);
    mbedtls_md5_starts_ret(&ctx->md5);
}

void ravu_p2p_md5_update(ravu_p2p_md5_context* ctx, const void* data, size_t length)
{
    mbedtls_md5_update_ret(&ctx->md5, static_cast<const unsigned char*>(data), length);
}

void ravu_p2p_md5_final(ravu_p2p_md5_context* ctx, uint8_t digest[16])
{
    mbedtls_md5_finish_ret(&ctx->md5, digest);
    mbedtls_md5_free(&ctx->md5);
}
