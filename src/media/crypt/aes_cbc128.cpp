// AES-128-CBC with PKCS#7 through OpenSSL's EVP interface. EVP's own padding
// is off: the pad is added and checked here, so the bytes match what peers
// expect of the format and a bad pad is refused by the base layer's check.
#include "media/crypt/media_encryptor.h"

#include "base/crypto/aes.h"
#include "base/log/log.h"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>

namespace
{

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Runs the whole-block CBC pass of len bytes from in to out (which may be the same).
bool cbc_pass(bool encrypt, const BYTE_T* in, UINT_T len, BYTE_T* out, const BYTE_T* key, const BYTE_T* iv)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::array<BYTE_T, AES_BLOCK_LEN> iv_copy{};
    std::memcpy(iv_copy.data(), iv, iv_copy.size());
    if (ctx == nullptr ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv_copy.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        PR_ERR(encrypt ? "Unable to set encryption key in AES...\n"
                       : "Unable to set decryption key in AES...\n");
        return false;
    }
    int done = 0;
    int tail = 0;
    if (len > INT_MAX || EVP_CipherUpdate(ctx.get(), out, &done, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + done, &tail) != 1 || static_cast<UINT_T>(done + tail) != len) {
        PR_ERR("aes cbc pass of %u bytes failed", len);
        return false;
    }
    return true;
}

} // namespace

OPERATE_RET OpensslAES_CBC128_encrypt(const BYTE_T* pdata_in, UINT_T data_len, BYTE_T* pdata_out,
                                      UINT_T* pdata_out_len, const BYTE_T* pkey, const BYTE_T* piv)
{
    if (pdata_in == nullptr || pdata_out == nullptr || pdata_out_len == nullptr || pkey == nullptr ||
        piv == nullptr || data_len > UINT_MAX - AES_BLOCK_LEN) {
        PR_ERR("parameter error \r\n");
        return OPRT_INVALID_PARM;
    }
    // PKCS#7: 1 to 16 bytes of the pad's length, a whole block when the data fills its last one.
    const UINT_T pad = AES_BLOCK_LEN - data_len % AES_BLOCK_LEN;
    const UINT_T padded = data_len + pad;
    std::memmove(pdata_out, pdata_in, data_len);
    std::memset(pdata_out + data_len, static_cast<int>(pad), pad);
    if (!cbc_pass(true, pdata_out, padded, pdata_out, pkey, piv)) {
        return OPRT_INVALID_PARM;
    }
    *pdata_out_len = padded;
    return OPRT_OK;
}

OPERATE_RET OpensslAES_CBC128_decrypt(const BYTE_T* pdata_in, UINT_T data_len, BYTE_T* pdata_out,
                                      UINT_T* pdata_out_len, const BYTE_T* pkey, const BYTE_T* piv)
{
    if (pdata_in == nullptr || pdata_out == nullptr || pdata_out_len == nullptr || pkey == nullptr ||
        piv == nullptr) {
        PR_ERR("parameter error \r\n");
        return OPRT_INVALID_PARM;
    }
    if (data_len == 0 || data_len % AES_BLOCK_LEN != 0) {
        PR_ERR("have some error\r\n");
        return OPRT_COM_ERROR;
    }
    if (!cbc_pass(false, pdata_in, data_len, pdata_out, pkey, piv)) {
        return OPRT_INVALID_PARM;
    }
    const INT_T plain = aes_get_actual_length(pdata_out, data_len);
    if (plain < 0) {
        PR_ERR("have some error\r\n");
        return OPRT_COM_ERROR;
    }
    *pdata_out_len = static_cast<UINT_T>(plain);
    return OPRT_OK;
}
