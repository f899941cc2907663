// SHA-256 and SHA-224 with HMAC (RFC 2104) over them. The context record is
// the caller's; the compression itself is mbedtls's.
#pragma once

#include "base/types.h"

typedef struct {
    UINT_T total[2]; // bytes hashed, low word first
    UINT_T state[8];
    BYTE_T buffer[64];
    BYTE_T ipad[64]; // HMAC inner key block
    BYTE_T opad[64]; // HMAC outer key block
    INT_T is224;
} sha2_context;

VOID_T sha2_starts(sha2_context* ctx, INT_T is224);
VOID_T sha2_update(sha2_context* ctx, const BYTE_T* input, size_t ilen);
// Writes 32 bytes, or 28 for SHA-224.
VOID_T sha2_finish(sha2_context* ctx, BYTE_T* output);
VOID_T sha2(const BYTE_T* input, size_t ilen, BYTE_T* output, INT_T is224);

// A key longer than the 64-byte block is hashed first.
VOID_T sha2_hmac_starts(sha2_context* ctx, const BYTE_T* key, size_t keylen, INT_T is224);
VOID_T sha2_hmac_update(sha2_context* ctx, const BYTE_T* input, size_t ilen);
VOID_T sha2_hmac_finish(sha2_context* ctx, BYTE_T* output);
// Starts a new message under the key given to sha2_hmac_starts.
VOID_T sha2_hmac_reset(sha2_context* ctx);
VOID_T sha2_hmac(const BYTE_T* key, size_t keylen, const BYTE_T* input, size_t ilen, BYTE_T* output,
                 INT_T is224);

// Known-answer check of SHA-224/256 and their HMACs; 0 when all pass, 1 at the
// first failure. With verbose set each case prints its outcome.
INT_T sha2_self_test(INT_T verbose);
