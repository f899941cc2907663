// Encryption of pictures and other small uploads: AES-128-CBC with PKCS#7
// behind a 64-byte head {u32 1, 16 hexadecimal IV characters, u32 plain size,
// 40 zero bytes} (little-endian). The key is the caller's 16 bytes or, when
// none is given, the cloud's storage key, fetched once and kept in memory only.
#pragma once

#include "base/types.h"

#define PIC_CRYPT_HEAD_LEN 64
#define PIC_CRYPT_MAX_PLAIN 307119U

// en_buffer comes from the system heap (release with free); en_size =
// encrypted length + 64. 0; -2 no data, size 0 or above 307119; -3 no memory;
// -803 the cloud key is missing or longer than 16; the key fetch's code.
OPERATE_RET cloud_encrypt_pic_with_random_iv(const BYTE_T* buffer, UINT_T size, BYTE_T** en_buffer,
                                             UINT_T* en_size, const BYTE_T* local_aes_key);
// The reverse into de_buffer, which holds *de_size bytes (at least size - 64);
// *de_size becomes the plain length. -2 for input shorter than 80 bytes, a
// tail that is not whole blocks, a bad pad or too little room; -3 no buffer.
OPERATE_RET cloud_decrypt_pic_with_random_iv(const BYTE_T* buffer, UINT_T size, BYTE_T* de_buffer,
                                             UINT_T* de_size, const BYTE_T* local_aes_key);

// Tests: forgets the cached cloud key.
VOID_T pic_crypt_forget_cloud_key(VOID_T);
