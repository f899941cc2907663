// AES-128 ECB/CBC and AES-192 CBC. The raw forms work on whole blocks in the
// caller's buffers (input and output may be the same); the convenience forms
// pad with PKCS#7 (or keep the pad on decode) and return a new Malloc buffer
// that the caller releases with aes_free_data. CBC forms leave the last
// ciphertext block in the caller's IV.
#pragma once

#include "base/types.h"

#define AES_BLOCK_LEN 16

// Raw forms: len a non-zero multiple of 16 and every buffer given, else -2.
OPERATE_RET aes128_ecb_encode_raw(const BYTE_T* data, UINT_T len, BYTE_T* ec_data, const BYTE_T* key);
OPERATE_RET aes128_ecb_decode_raw(const BYTE_T* data, UINT_T len, BYTE_T* dec_data, const BYTE_T* key);
OPERATE_RET aes128_cbc_encode_raw(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                                  BYTE_T* ec_data);
OPERATE_RET aes128_cbc_decode_raw(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                                  BYTE_T* dec_data);
OPERATE_RET aes192_cbc_encode_raw(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                                  BYTE_T* ec_data);
OPERATE_RET aes192_cbc_decode_raw(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                                  BYTE_T* dec_data);

// Convenience forms: 0; -2 missing argument or zero length; -3 no memory; else
// the raw form's code (the output pointer is then NULL). Encode writes the
// padded length; decode writes the input length, keeps the pad and adds a NUL.
OPERATE_RET aes128_ecb_encode(const BYTE_T* data, UINT_T len, BYTE_T** ec_data, UINT_T* ec_len,
                              const BYTE_T* key);
OPERATE_RET aes128_ecb_decode(const BYTE_T* data, UINT_T len, BYTE_T** dec_data, UINT_T* dec_len,
                              const BYTE_T* key);
OPERATE_RET aes128_cbc_encode(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv, BYTE_T** ec_data,
                              UINT_T* ec_len);
OPERATE_RET aes128_cbc_decode(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                              BYTE_T** dec_data, UINT_T* dec_len);
OPERATE_RET aes192_cbc_encode(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv, BYTE_T** ec_data,
                              UINT_T* ec_len);
OPERATE_RET aes192_cbc_decode(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                              BYTE_T** dec_data, UINT_T* dec_len);

// Length of a decrypted buffer without its PKCS#7 pad; -1 when the buffer is
// absent or the pad is not 1 to 16 equal bytes of its own value within len
// (a wrong key or damaged data).
INT_T aes_get_actual_length(const BYTE_T* dec_data, UINT_T dec_data_len);
OPERATE_RET aes_free_data(BYTE_T* data);
