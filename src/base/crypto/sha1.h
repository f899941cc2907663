// SHA-1 (FIPS 180-1) over a caller's context record, and HMAC-SHA-1 (RFC 2104).
// The transform is mbedtls's.
#pragma once

#include "base/types.h"

#include <mbedtls/md.h>

#include <cstddef>

#define APR_SHA1_DIGESTSIZE 20

typedef struct {
    UINT_T digest[5];
    UINT_T count_lo; // bits hashed
    UINT_T count_hi;
    UINT_T data[16]; // the block being filled, as raw bytes
    INT_T local;     // bytes held in data
} apr_sha1_ctx_t;

VOID_T apr_sha1_init(apr_sha1_ctx_t* ctx);
VOID_T apr_sha1_update_binary(apr_sha1_ctx_t* ctx, const BYTE_T* input, UINT_T count);
VOID_T apr_sha1_update(apr_sha1_ctx_t* ctx, const CHAR_T* input, UINT_T count);
VOID_T apr_sha1_final(BYTE_T digest[APR_SHA1_DIGESTSIZE], apr_sha1_ctx_t* ctx);

// out: 20 bytes. 0, or -2 for a missing argument.
OPERATE_RET HMAC_SHA1(BYTE_T* out, const BYTE_T* key, size_t key_len, const BYTE_T* msg, size_t msg_len);

// HMAC-SHA-1 under one key kept across messages: the key's inner and outer
// pads are derived once, when keyed, instead of for every message. Unkeyed
// (or after a failed keying) it tags nothing.
class Sha1HmacKey
{
public:
    Sha1HmacKey();
    ~Sha1HmacKey();
    Sha1HmacKey(const Sha1HmacKey&) = delete;
    Sha1HmacKey& operator=(const Sha1HmacKey&) = delete;

    // Keys it, or re-keys it. false on failure, which leaves it unkeyed.
    bool set_key(const BYTE_T* key, size_t key_len);
    bool keyed() const { return keyed_; }
    void clear() { keyed_ = false; }
    // out: 20 bytes. false when unkeyed or on failure.
    bool tag(const BYTE_T* msg, size_t msg_len, BYTE_T* out);

private:
    mbedtls_md_context_t ctx_;
    bool keyed_ = false;
};
