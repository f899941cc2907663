/*
 * Keeps SHA-1 state in the caller's record and performs each step through a temporary mbedtls
 * context, as the MD5 code does: copy in, one call, copy back. Each copy-back also refreshes
 * local, the count of bytes held in the partial block. Sha1HmacKey holds an mbedtls HMAC context
 * that stays keyed across messages, and HMAC_SHA1 is a one-shot built on it.
 */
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
    // The low six bits of the byte total give the bytes held in the unfinished 64-byte block.
    // After 70 bytes, local is 6.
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

Sha1HmacKey::Sha1HmacKey()
{
    mbedtls_md_init(&ctx_);
}

Sha1HmacKey::~Sha1HmacKey()
{
    mbedtls_md_free(&ctx_); // wipes the pads
}

bool Sha1HmacKey::set_key(const BYTE_T* key, size_t key_len)
{
    // An empty key is passed as the address of this byte rather than as null; with key_len 0
    // nothing is read from it.
    static const BYTE_T kEmpty = 0;
    // Clearing this first means any failure below leaves the object unkeyed.
    keyed_ = false;
    if (key == nullptr && key_len != 0) {
        return false;
    }
    // The digest state is allocated once; a re-key only derives new pads.
    if (ctx_.md_info == nullptr &&
        mbedtls_md_setup(&ctx_, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1) != 0) {
        return false;
    }
    // Starting the HMAC derives the inner and outer pads from the key and leaves the context ready
    // for a message.
    keyed_ = mbedtls_md_hmac_starts(&ctx_, key != nullptr ? key : &kEmpty, key_len) == 0;
    return keyed_;
}

bool Sha1HmacKey::tag(const BYTE_T* msg, size_t msg_len, BYTE_T* out)
{
    static const BYTE_T kEmpty = 0;
    if (!keyed_ || out == nullptr || (msg == nullptr && msg_len != 0)) {
        return false;
    }
    // Every message starts from the keyed inner pad, whatever the last one left.
    return mbedtls_md_hmac_reset(&ctx_) == 0 &&
           mbedtls_md_hmac_update(&ctx_, msg != nullptr ? msg : &kEmpty, msg_len) == 0 &&
           mbedtls_md_hmac_finish(&ctx_, out) == 0;
}

OPERATE_RET HMAC_SHA1(BYTE_T* out, const BYTE_T* key, size_t key_len, const BYTE_T* msg, size_t msg_len)
{
    // Argument errors give OPRT_INVALID_PARM; a failure inside mbedtls gives OPRT_COM_ERROR.
    if (out == nullptr || (key == nullptr && key_len != 0) || (msg == nullptr && msg_len != 0)) {
        return OPRT_INVALID_PARM;
    }
    Sha1HmacKey hmac;
    return hmac.set_key(key, key_len) && hmac.tag(msg, msg_len, out) ? OPRT_OK : OPRT_COM_ERROR;
}
