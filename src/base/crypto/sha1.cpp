#include "base/crypto/sha1.h"

#include "base/crypto/digest_count.h"

#include <mbedtls/md.h>
#include <mbedtls/sha1.h>

#include <cstring>

namespace
{

template <typename Op> void with_engine(apr_sha1_ctx_t* ctx, Op op)
{
    mbedtls_sha1_context m;
    mbedtls_sha1_init(&m);
    bits_to_bytes(ctx->count_lo, ctx->count_hi, m.total);
    std::memcpy(m.state, ctx->digest, sizeof(m.state));
    std::memcpy(m.buffer, ctx->data, sizeof(m.buffer));
    op(&m);
    bytes_to_bits(m.total, &ctx->count_lo, &ctx->count_hi);
    std::memcpy(ctx->digest, m.state, sizeof(m.state));
    std::memcpy(ctx->data, m.buffer, sizeof(m.buffer));
    ctx->local = static_cast<INT_T>(m.total[0] & 63u);
    mbedtls_sha1_free(&m);
}

} // namespace

VOID_T apr_sha1_init(apr_sha1_ctx_t* ctx)
{
    if (ctx == nullptr) {
        return;
    }
    std::memset(ctx, 0, sizeof(*ctx));
    with_engine(ctx, [](mbedtls_sha1_context* m) { mbedtls_sha1_starts_ret(m); });
}

VOID_T apr_sha1_update_binary(apr_sha1_ctx_t* ctx, const BYTE_T* input, UINT_T count)
{
    if (ctx == nullptr || input == nullptr || count == 0) {
        return;
    }
    with_engine(ctx, [&](mbedtls_sha1_context* m) { mbedtls_sha1_update_ret(m, input, count); });
}

VOID_T apr_sha1_update(apr_sha1_ctx_t* ctx, const CHAR_T* input, UINT_T count)
{
    apr_sha1_update_binary(ctx, reinterpret_cast<const BYTE_T*>(input), count);
}

VOID_T apr_sha1_final(BYTE_T digest[APR_SHA1_DIGESTSIZE], apr_sha1_ctx_t* ctx)
{
    if (ctx == nullptr || digest == nullptr) {
        return;
    }
    with_engine(ctx, [&](mbedtls_sha1_context* m) { mbedtls_sha1_finish_ret(m, digest); });
}

OPERATE_RET HMAC_SHA1(BYTE_T* out, const BYTE_T* key, size_t key_len, const BYTE_T* msg, size_t msg_len)
{
    if (out == nullptr || (key == nullptr && key_len != 0) || (msg == nullptr && msg_len != 0)) {
        return OPRT_INVALID_PARM;
    }
    static const BYTE_T kEmpty = 0;
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    const int rc = mbedtls_md_hmac(info, key != nullptr ? key : &kEmpty, key_len,
                                   msg != nullptr ? msg : &kEmpty, msg_len, out);
    return rc == 0 ? OPRT_OK : OPRT_COM_ERROR;
}
