/*
 * Keeps MD5 state in the caller's record and performs each step by copying that state into a
 * temporary mbedtls context, running one call and copying the result back. The record counts bits
 * and mbedtls counts bytes, so the count is converted on the way in and on the way out. Calls must
 * go init, then any number of updates, then final.
 */
#include "base/crypto/md5.h"

#include "base/crypto/digest_count.h"

#include <mbedtls/md5.h>

#include <cstring>

namespace
{

// The record is the only state that lasts between calls: m is built, used and freed within each
// call.
template <typename Op> void with_engine(UNI_MD5_CTX_S* ctx, Op op)
{
    mbedtls_md5_context m;
    mbedtls_md5_init(&m);
    bits_to_bytes(ctx->count[0], ctx->count[1], m.total);
    std::memcpy(m.state, ctx->state, sizeof(m.state));
    std::memcpy(m.buffer, ctx->buffer, sizeof(m.buffer));
    op(&m);
    bytes_to_bits(m.total, &ctx->count[0], &ctx->count[1]);
    std::memcpy(ctx->state, m.state, sizeof(m.state));
    std::memcpy(ctx->buffer, m.buffer, sizeof(m.buffer));
    mbedtls_md5_free(&m);
}

} // namespace

VOID_T uni_md5_init(UNI_MD5_CTX_S* ctx)
{
    if (ctx == nullptr) {
        return;
    }
    // Zeroing first gives the engine a defined count and buffer to copy in; mbedtls_md5_starts_ret
    // then sets the initial state.
    std::memset(ctx, 0, sizeof(*ctx));
    with_engine(ctx, [](mbedtls_md5_context* m) { mbedtls_md5_starts_ret(m); });
}

VOID_T uni_md5_update(UNI_MD5_CTX_S* ctx, const BYTE_T* input, size_t len)
{
    if (ctx == nullptr || input == nullptr || len == 0) {
        return;
    }
    with_engine(ctx, [&](mbedtls_md5_context* m) { mbedtls_md5_update_ret(m, input, len); });
}

VOID_T uni_md5_final(UNI_MD5_CTX_S* ctx, BYTE_T* digest)
{
    if (ctx == nullptr || digest == nullptr) {
        return;
    }
    with_engine(ctx, [&](mbedtls_md5_context* m) { mbedtls_md5_finish_ret(m, digest); });
}

VOID_T uni_md5_encode(BYTE_T* output, const UINT_T* input, UINT_T len)
{
    if (output == nullptr || input == nullptr) {
        return;
    }
    // Only whole words are written: a len of 6 writes 4 bytes and leaves the last 2 untouched.
    for (UINT_T i = 0, j = 0; j + 4 <= len; ++i, j += 4) {
        output[j] = static_cast<BYTE_T>(input[i] & 0xFFu);
        output[j + 1] = static_cast<BYTE_T>((input[i] >> 8) & 0xFFu);
        output[j + 2] = static_cast<BYTE_T>((input[i] >> 16) & 0xFFu);
        output[j + 3] = static_cast<BYTE_T>((input[i] >> 24) & 0xFFu);
    }
}
