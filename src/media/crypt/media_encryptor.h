// The media encryptor: the device's cloud-storage key and AES-128-CBC with
// PKCS#7 padding for the cloud-storage recorder, the doorbell video message
// and the streamer. The key comes from the cloud and rests in the encrypted
// key-value store under "cloud_enc_key"; it is never logged.
//
// The cipher is OpenSSL's EVP AES-128-CBC with its own padding switched off;
// the PKCS#7 pad is ours. Every encrypt output buffer must hold data_len + 16
// bytes (there is no capacity argument); a decrypt output must hold data_len.
#pragma once

#include "base/types.h"

#define ENCRYPTOR_KEY_LEN 16
#define ENCRYPTOR_IV_LEN 16
#define ENCRYPTOR_KEY_MD5_LEN 32

typedef struct {
    BOOL_T inited;            // a key is held
    BOOL_T encryptKeyUpdated; // a key has been loaded or fetched
    CHAR_T encryptKey[20];    // 16 bytes used as the raw key, zero after a short key
    // Fetches the key from the cloud and stores it; the cloud call's code, or -803.
    OPERATE_RET (*UpdateEncryptInfo)(VOID_T);
    // Encrypts under the held key and a fresh IV of 16 characters of
    // "0123456789abcdef", written to iv (16 bytes, not terminated).
    OPERATE_RET(*Encrypt)
    (const BYTE_T* data, UINT_T size, BYTE_T* encryptedData, UINT_T* encryptedSize, BYTE_T* iv);
    // Decrypts under the held key and the given 16-byte IV; -1 for a length or pad that is not sound.
    OPERATE_RET(*Decrypt)
    (const BYTE_T* data, UINT_T size, BYTE_T* decryptedData, UINT_T* decryptedSize, const BYTE_T* iv);
    OPERATE_RET(*EncryptWithKeyIv)
    (const BYTE_T* pdata_in, UINT_T data_len, BYTE_T* pdata_out, UINT_T* pdata_out_len, const BYTE_T* pkey,
     const BYTE_T* piv);
    // Compares the key's MD5 (32 lower-case hex characters) with the cloud's
    // and fetches the key again when they differ: 0 equal, -1 not initialised,
    // else the fetch's code.
    OPERATE_RET (*CheckAndUpdateEncKey)(const BYTE_T* cloudKeyMd5);
} ENCRYPTOR_S;

// The singleton. The first call that finds a key (stored, else fetched) sets
// `inited`; while none is found the record comes back not initialised and the
// next call tries again.
ENCRYPTOR_S* GetEncryptorInstance(VOID_T);

// AES-128-CBC with PKCS#7 under a given key and IV (16 bytes each; the
// caller's IV is left as it was). 0; -2 a missing argument or a cipher that
// cannot be set up.
OPERATE_RET OpensslAES_CBC128_encrypt(const BYTE_T* pdata_in, UINT_T data_len, BYTE_T* pdata_out,
                                      UINT_T* pdata_out_len, const BYTE_T* pkey, const BYTE_T* piv);
// 0 with *pdata_out_len the length without the pad; -2 as above; -1 unless
// data_len is a positive multiple of 16 and the pad is 1 to 16 equal bytes.
OPERATE_RET OpensslAES_CBC128_decrypt(const BYTE_T* pdata_in, UINT_T data_len, BYTE_T* pdata_out,
                                      UINT_T* pdata_out_len, const BYTE_T* pkey, const BYTE_T* piv);
