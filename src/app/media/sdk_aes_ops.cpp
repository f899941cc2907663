/*
 * Builds one namespace-scope table of AES operations and hands out its address, so the pointer
 * stays valid for the life of the process. Encryption runs each call through a fresh OpenSSL EVP
 * context with padding turned off.
 */
#include "app/media/sdk_aes_ops.h"

#include "base/log/log.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace
{

INT_T aes_nothing(VOID_T)
{
    return 0;
}

AES_HW_CBC_FUNC g_aes_ops = {aes_nothing, RAVU_APP_Aes_Cbc_Encrypt, nullptr, aes_nothing};

} // namespace

INT_T RAVU_APP_Aes_Cbc_Encrypt(const BYTE_T* in, UINT_T len, BYTE_T* out, UINT_T* out_len, const BYTE_T* key,
                               const BYTE_T* iv)
{
    // Padding is off, so the length must be a whole number of 16-byte blocks: 20 is refused, while
    // 0 passes and yields out_len 0. The INT_MAX bound exists because EVP takes an int length.
    if (in == nullptr || out == nullptr || out_len == nullptr || key == nullptr || iv == nullptr ||
        len % 16 != 0 || len > static_cast<UINT_T>(INT_MAX)) {
        PR_ERR("aes cbc encrypt: bad input, len %u", len);
        return -1;
    }
    // The deleter frees the context on every return, the failure paths included.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int n = 0;
    int tail = 0;
    // With padding off, Final adds no bytes, so out must hold len bytes and out_len comes back
    // equal to len.
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
        PR_ERR("aes cbc encrypt failed");
        return -1;
    }
    *out_len = static_cast<UINT_T>(n + tail);
    return 0;
}

AES_HW_CBC_FUNC* RAVU_APP_Aes_Hw_Cbc_Func(VOID_T)
{
    return &g_aes_ops;
}
