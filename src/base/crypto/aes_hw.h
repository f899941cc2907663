// Optional hardware AES-128: methods the raw AES-128 forms call in place of
// the software cipher, and callbacks for services that keep an AES context
// of their own.
#pragma once

#include "base/types.h"

// A registered method is called in place of the software cipher by the raw
// AES-128 forms; its own result is ignored.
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
