// The AES operations the application hands to the cloud-storage recorder:
// init and destroy do nothing, encrypt is AES-128-CBC without padding
// (OpenSSL), decrypt is not offered.
#pragma once

#include "base/types.h"
#include "media/crypt/aes_hw_cbc.h"

INT_T RAVU_APP_Aes_Cbc_Encrypt(const BYTE_T* in, UINT_T len, BYTE_T* out, UINT_T* out_len, const BYTE_T* key,
                               const BYTE_T* iv);
// The table, valid for the life of the process.
AES_HW_CBC_FUNC* RAVU_APP_Aes_Hw_Cbc_Func(VOID_T);
