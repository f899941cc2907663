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

// Optional hardware AES-128. A registered method is called in place of the
// software cipher by the raw AES-128 forms; its own result is ignored.
typedef OPERATE_RET (*AES128_ECB_FUNC)(const BYTE_T* input, UINT_T length, const BYTE_T* key, BYTE_T* output);
typedef OPERATE_RET (*AES128_CBC_FUNC)(const BYTE_T* input, UINT_T length, const BYTE_T* key, BYTE_T* iv,
                                       BYTE_T* output);
typedef struct {
    AES128_ECB_FUNC ecb_enc_128;
    AES128_ECB_FUNC ecb_dec_128;
    AES128_CBC_FUNC cbc_enc_128;
    AES128_CBC_FUNC cbc_dec_128;
} AES_METHOD_REG_S;

// Hardware callbacks for services that keep an AES context of their own.
typedef struct {
    OPERATE_RET (*aes_create)(VOID_T** handle, VOID_T* param, UINT_T flags);
    OPERATE_RET (*aes_destroy)(VOID_T* handle);
    OPERATE_RET (*aes_setkey_enc)(VOID_T* handle, const BYTE_T* key, UINT_T keybits);
    OPERATE_RET (*aes_setkey_dec)(VOID_T* handle, const BYTE_T* key, UINT_T keybits);
    OPERATE_RET (*aes_crypt_ecb)(VOID_T* handle, const BYTE_T* input, UINT_T length, BYTE_T* output);
    OPERATE_RET(*aes_crypt_cbc)
    (VOID_T* handle, BYTE_T* iv, UINT_T iv_bits, const BYTE_T* input, UINT_T length, BYTE_T* output);
} RAVU_HW_AES_S;

typedef struct {
    INT_T init; // 1 once a key is set
    RAVU_HW_AES_S aesFunc;
    VOID_T* phwHdl;
} RAVU_HW_AES_HANDLE_S;

// Copies whichever tables are given into the process-wide ones; 0.
OPERATE_RET aes_method_register(const AES_METHOD_REG_S* methods, const RAVU_HW_AES_S* callbacks);
// Clears the methods; the callback table stays.
VOID_T aes_method_unregister(VOID_T);
OPERATE_RET aes_method_get_callback_func(RAVU_HW_AES_S* callbacks);

OPERATE_RET ravu_hw_aes_crypt_init(RAVU_HW_AES_HANDLE_S* handle, const BYTE_T* key);
OPERATE_RET ravu_hw_aes_update_key(RAVU_HW_AES_HANDLE_S* handle, const BYTE_T* key);
// Pads the input with PKCS#7 into output and encrypts it there; -1 when there
// is no CBC callback or the padded length exceeds *output_size, which becomes
// the padded length on success.
OPERATE_RET ravu_hw_aes_encrypt_cbc(RAVU_HW_AES_HANDLE_S* handle, BYTE_T* iv, UINT_T iv_bits,
                                    const BYTE_T* input, UINT_T length, BYTE_T* output, UINT_T* output_size);
OPERATE_RET ravu_hw_aes_crypt_uninit(RAVU_HW_AES_HANDLE_S* handle);
