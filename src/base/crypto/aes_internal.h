// Shared inside the AES module.
#pragma once

#include "base/crypto/aes.h"
#include "base/crypto/aes_hw.h"

#include <cstring>

// A copy of the registered AES-128 hardware methods (all empty when none).
AES_METHOD_REG_S aes_registered_methods(VOID_T);

// Appends the PKCS#7 pad (1 to 16 bytes of its own value) after len bytes of
// buf, which must hold len + 16; returns the padded length. Inline, so the
// hardware calls pad without reaching into the software cipher's file.
inline UINT_T aes_pkcs7_pad(BYTE_T* buf, UINT_T len)
{
    const UINT_T pad = AES_BLOCK_LEN - len % AES_BLOCK_LEN;
    std::memset(buf + len, static_cast<int>(pad), pad);
    return len + pad;
}
