// AES-128-CBC with PKCS#7 through OpenSSL's EVP interface. EVP's own padding
// is off: the pad is added and checked here, so the bytes match what peers
// expect of the format and a bad pad is refused by the base layer's check.
#include "media/crypt/media_encryptor.h"

#include "base/crypto/aes.h"
#include "base/log/log.h"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

namespace
{

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The cipher, fetched once: fetching it by name is a lookup under a lock.
const EVP_CIPHER* aes_128_cbc()
{
    static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_128_cbc();
}

// Runs the whole-block CBC pass of len bytes from in to out (which may be the
// same), then, when tail is given, of that one more block to out + len.
bool cbc_pass(bool encrypt, const BYTE_T* in, UINT_T len, BYTE_T* out, const BYTE_T* key, const BYTE_T* iv,
              const BYTE_T* tail = nullptr)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::array<BYTE_T, AES_BLOCK_LEN> iv_copy{};
    std::memcpy(iv_copy.data(), iv, iv_copy.size());
    if (ctx == nullptr ||
        EVP_CipherInit_ex(ctx.get(), aes_128_cbc(), nullptr, key, iv_copy.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        PR_ERR(encrypt ? "Unable to set encryption key in AES..." : "Unable to set decryption key in AES...");
        return false;
    }
    int done = 0;
    int more = 0;
    int tail_done = 0;
    const UINT_T want = len + (tail != nullptr ? AES_BLOCK_LEN : 0);
    if (len > INT_MAX - AES_BLOCK_LEN ||
        (len > 0 && EVP_CipherUpdate(ctx.get(), out, &done, in, static_cast<int>(len)) != 1) ||
        (tail != nullptr && EVP_CipherUpdate(ctx.get(), out + done, &more, tail, AES_BLOCK_LEN) != 1) ||
        EVP_CipherFinal_ex(ctx.get(), out + done + more, &tail_done) != 1 ||
        static_cast<UINT_T>(done + more + tail_done) != want) {
        PR_ERR("aes cbc pass of %u bytes failed", want);
        return false;
    }
    return true;
}

// True when [a, a + n) and [b, b + n) share bytes without being the same range.
bool overlap_apart(const BYTE_T* a, const BYTE_T* b, UINT_T n)
{
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return x != y && x < y + n && y < x + n;
}

} // namespace

OPERATE_RET OpensslAES_CBC128_encrypt(const BYTE_T* pdata_in, UINT_T data_len, BYTE_T* pdata_out,
                                      UINT_T* pdata_out_len, const BYTE_T* pkey, const BYTE_T* piv)
{
    if (pdata_in == nullptr || pdata_out == nullptr || pdata_out_len == nullptr || pkey == nullptr ||
        piv == nullptr || data_len > UINT_MAX - AES_BLOCK_LEN) {
        PR_ERR("parameter error ");
        return OPRT_INVALID_PARM;
    }
    // PKCS#7: 1 to 16 bytes of the pad's length, a whole block when the data fills its last one.
    const UINT_T pad = AES_BLOCK_LEN - data_len % AES_BLOCK_LEN;
    const UINT_T padded = data_len + pad;
    // The whole blocks go straight from the input (one pass over the data);
    // the padded last block is built apart. Ranges that overlap other than
    // exactly are moved first, as the cipher cannot read behind its writes.
    if (overlap_apart(pdata_in, pdata_out, data_len)) {
        std::memmove(pdata_out, pdata_in, data_len);
        pdata_in = pdata_out;
    }
    const UINT_T whole = data_len - data_len % AES_BLOCK_LEN;
    std::array<BYTE_T, AES_BLOCK_LEN> last{};
    std::memcpy(last.data(), pdata_in + whole, data_len - whole);
    std::memset(last.data() + (data_len - whole), static_cast<int>(pad), pad);
    if (!cbc_pass(true, pdata_in, whole, pdata_out, pkey, piv, last.data())) {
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
        PR_ERR("parameter error ");
        return OPRT_INVALID_PARM;
    }
    if (data_len == 0 || data_len % AES_BLOCK_LEN != 0) {
        PR_ERR("have some error");
        return OPRT_COM_ERROR;
    }
    if (!cbc_pass(false, pdata_in, data_len, pdata_out, pkey, piv)) {
        return OPRT_INVALID_PARM;
    }
    const INT_T plain = aes_get_actual_length(pdata_out, data_len);
    if (plain < 0) {
        PR_ERR("have some error");
        return OPRT_COM_ERROR;
    }
    *pdata_out_len = static_cast<UINT_T>(plain);
    return OPRT_OK;
}
