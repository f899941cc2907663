/*
 * Keeps SHA-256/224 state, and the HMAC key pads, in the caller's record, and runs each step
 * through a temporary mbedtls context copied in and out. HMAC follows a fixed order:
 * sha2_hmac_starts fills ipad and opad and begins the inner hash with ipad. Updates then extend
 * the inner hash. Finish closes it, restarts with opad and hashes the inner digest. Reset reuses
 * the stored pads for the next message, so it needs an earlier sha2_hmac_starts on the same
 * record.
 */
#include "base/crypto/sha256.h"

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cstring>

namespace
{

constexpr size_t kBlock = 64;

// Runs one mbedtls operation on the hash state held in the caller's record.
template <typename Op> void with_engine(sha2_context* ctx, Op op)
{
    mbedtls_sha256_context m;
    mbedtls_sha256_init(&m);
    std::memcpy(m.total, ctx->total, sizeof(m.total));
    std::memcpy(m.state, ctx->state, sizeof(m.state));
    std::memcpy(m.buffer, ctx->buffer, sizeof(m.buffer));
    m.is224 = ctx->is224 != 0;
    op(&m);
    std::memcpy(ctx->total, m.total, sizeof(m.total));
    std::memcpy(ctx->state, m.state, sizeof(m.state));
    std::memcpy(ctx->buffer, m.buffer, sizeof(m.buffer));
    mbedtls_sha256_free(&m);
}

size_t digest_len(const sha2_context* ctx)
{
    // SHA-224 yields 28 bytes and SHA-256 yields 32.
    return ctx->is224 ? 28 : 32;
}

} // namespace

VOID_T sha2_starts(sha2_context* ctx, INT_T is224)
{
    if (ctx == nullptr) {
        return;
    }
    // Only the hash fields are cleared; ipad and opad survive, which lets sha2_hmac_reset and
    // sha2_hmac_finish restart the hash under the same key.
    std::memset(ctx->total, 0, sizeof(ctx->total));
    std::memset(ctx->state, 0, sizeof(ctx->state));
    std::memset(ctx->buffer, 0, sizeof(ctx->buffer));
    ctx->is224 = is224 != 0;
    with_engine(ctx, [&](mbedtls_sha256_context* m) { mbedtls_sha256_starts_ret(m, ctx->is224); });
}

VOID_T sha2_update(sha2_context* ctx, const BYTE_T* input, size_t ilen)
{
    if (ctx == nullptr || input == nullptr || ilen == 0) {
        return;
    }
    with_engine(ctx, [&](mbedtls_sha256_context* m) { mbedtls_sha256_update_ret(m, input, ilen); });
}

VOID_T sha2_finish(sha2_context* ctx, BYTE_T* output)
{
    if (ctx == nullptr || output == nullptr) {
        return;
    }
    with_engine(ctx, [&](mbedtls_sha256_context* m) { mbedtls_sha256_finish_ret(m, output); });
}

VOID_T sha2(const BYTE_T* input, size_t ilen, BYTE_T* output, INT_T is224)
{
    if (output == nullptr || (input == nullptr && ilen != 0)) {
        return;
    }
    sha2_context ctx;
    sha2_starts(&ctx, is224);
    sha2_update(&ctx, input, ilen);
    sha2_finish(&ctx, output);
    // The one-shot result is already in output, so the whole stack record is wiped.
    mbedtls_platform_zeroize(&ctx, sizeof(ctx));
}

VOID_T sha2_hmac_starts(sha2_context* ctx, const BYTE_T* key, size_t keylen, INT_T is224)
{
    if (ctx == nullptr || (key == nullptr && keylen != 0)) {
        return;
    }
    BYTE_T sum[32];
    // A key of exactly 64 bytes is used as is. A 131-byte key becomes its 32-byte SHA-256 digest,
    // or 28 bytes for SHA-224.
    if (keylen > kBlock) {
        sha2(key, keylen, sum, is224);
        key = sum;
        keylen = is224 ? 28 : 32;
    }
    // Past the key's length, the pads keep their plain 0x36 and 0x5C bytes, which is the same as
    // padding the key with zeros.
    std::memset(ctx->ipad, 0x36, kBlock);
    std::memset(ctx->opad, 0x5C, kBlock);
    for (size_t i = 0; i < keylen; ++i) {
        ctx->ipad[i] ^= key[i];
        ctx->opad[i] ^= key[i];
    }
    sha2_starts(ctx, is224);
    sha2_update(ctx, ctx->ipad, kBlock);
    mbedtls_platform_zeroize(sum, sizeof(sum));
}

VOID_T sha2_hmac_update(sha2_context* ctx, const BYTE_T* input, size_t ilen)
{
    sha2_update(ctx, input, ilen);
}

VOID_T sha2_hmac_finish(sha2_context* ctx, BYTE_T* output)
{
    if (ctx == nullptr || output == nullptr) {
        return;
    }
    BYTE_T inner[32];
    // Read before finishing so the outer hash uses the same variant as the inner one.
    const INT_T is224 = ctx->is224;
    sha2_finish(ctx, inner);
    sha2_starts(ctx, is224);
    sha2_update(ctx, ctx->opad, kBlock);
    // Only the digest length is hashed, not the full 32-byte buffer: 28 bytes under SHA-224.
    sha2_update(ctx, inner, digest_len(ctx));
    sha2_finish(ctx, output);
    mbedtls_platform_zeroize(inner, sizeof(inner));
}

VOID_T sha2_hmac_reset(sha2_context* ctx)
{
    if (ctx == nullptr) {
        return;
    }
    sha2_starts(ctx, ctx->is224);
    sha2_update(ctx, ctx->ipad, kBlock);
}

VOID_T sha2_hmac(const BYTE_T* key, size_t keylen, const BYTE_T* input, size_t ilen, BYTE_T* output,
                 INT_T is224)
{
    if (output == nullptr || (key == nullptr && keylen != 0) || (input == nullptr && ilen != 0)) {
        return;
    }
    sha2_context ctx;
    sha2_hmac_starts(&ctx, key, keylen, is224);
    sha2_hmac_update(&ctx, input, ilen);
    sha2_hmac_finish(&ctx, output);
    mbedtls_platform_zeroize(&ctx, sizeof(ctx));
}
