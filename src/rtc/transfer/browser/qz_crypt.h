// HMAC-SHA256 helpers of the browser-caller authentication.
#pragma once

#include "base/types.h"

// HMAC-SHA256 keyed with strlen(secret) bytes of secret over strlen(buffer)
// bytes of buffer into digest (32 bytes); 0 or -1.
INT_T qz_crypt_hmac_sha256(const CHAR_T* buffer, const CHAR_T* secret, BYTE_T* digest);
// 0 when expected (expected_len bytes) is the Base64 text of that digest,
// compared in constant time; else -1.
INT_T qz_crypt_hmac_sha256_base64(const CHAR_T* secret, const CHAR_T* buffer, const CHAR_T* expected,
                                  UINT_T expected_len);
