// MD5 (RFC 1321) over a caller's context record; the transform is mbedtls's.
#pragma once

#include "base/types.h"

typedef struct {
    UINT_T count[2]; // bits hashed, low word first
    UINT_T state[4];
    BYTE_T buffer[64];
} UNI_MD5_CTX_S;

VOID_T uni_md5_init(UNI_MD5_CTX_S* ctx);
VOID_T uni_md5_update(UNI_MD5_CTX_S* ctx, const BYTE_T* input, size_t len);
VOID_T uni_md5_final(UNI_MD5_CTX_S* ctx, BYTE_T* digest);
// Writes `len` bytes (a multiple of 4) of 32-bit words as little-endian bytes.
VOID_T uni_md5_encode(BYTE_T* output, const UINT_T* input, UINT_T len);
