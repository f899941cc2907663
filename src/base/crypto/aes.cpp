/*
 * Runs AES-128 ECB/CBC and AES-192 CBC. Each raw form checks its buffers, then for AES-128 calls a
 * registered hardware method if one is present and otherwise the mbedtls cipher. Each convenience
 * form copies the input into a new Malloc buffer, pads it on encrypt, and runs the matching raw
 * form in place on that buffer. aes_get_actual_length strips the PKCS#7 pad after decoding, and
 * aes_free_data releases the buffers.
 */
#include "base/crypto/aes.h"

#include "base/crypto/aes_hw.h"
#include "base/crypto/aes_internal.h"
#include "base/mem/mem_pool.h"

#include <mbedtls/aes.h>

#include <cstring>

namespace
{

enum class Mode { Ecb, Cbc };

// Example: len 32 passes; 20 or 0 is rejected.
bool raw_args_ok(const BYTE_T* in, UINT_T len, const BYTE_T* out, const BYTE_T* key)
{
    return in != nullptr && out != nullptr && key != nullptr && len != 0 && len % AES_BLOCK_LEN == 0;
}

// A context is made and freed per call; the key schedule follows op. CBC runs once over all of len
// and advances iv; ECB goes block by block, since each mbedtls ECB call handles one 16-byte block.
// Any mbedtls error becomes OPRT_COM_ERROR.
OPERATE_RET soft_crypt(int op, Mode mode, unsigned keybits, const BYTE_T* key, BYTE_T* iv, const BYTE_T* in,
                       UINT_T len, BYTE_T* out)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int rc = (op == MBEDTLS_AES_ENCRYPT) ? mbedtls_aes_setkey_enc(&ctx, key, keybits)
                                         : mbedtls_aes_setkey_dec(&ctx, key, keybits);
    if (rc == 0 && mode == Mode::Cbc) {
        rc = mbedtls_aes_crypt_cbc(&ctx, op, len, iv, in, out);
    }
    // Stops at the first failing block.
    for (UINT_T off = 0; rc == 0 && mode == Mode::Ecb && off < len; off += AES_BLOCK_LEN) {
        rc = mbedtls_aes_crypt_ecb(&ctx, op, in + off, out + off);
    }
    // Reached on every path, including a failed key setup.
    mbedtls_aes_free(&ctx);
    return rc == 0 ? OPRT_OK : OPRT_COM_ERROR;
}

// A registered hardware method takes the whole buffer; once it has run the call reports OPRT_OK.
OPERATE_RET ecb128(int op, const BYTE_T* in, UINT_T len, BYTE_T* out, const BYTE_T* key)
{
    if (!raw_args_ok(in, len, out, key)) {
        return OPRT_INVALID_PARM;
    }
    // A snapshot of the four atomic pointers, taken once for this call.
    const AES_METHOD_REG_S hw = aes_registered_methods();
    const AES128_ECB_FUNC fn = (op == MBEDTLS_AES_ENCRYPT) ? hw.ecb_enc_128 : hw.ecb_dec_128;
    if (fn != nullptr) {
        (void)fn(in, len, key, out);
        return OPRT_OK;
    }
    return soft_crypt(op, Mode::Ecb, 128, key, nullptr, in, len, out);
}

OPERATE_RET cbc(int op, unsigned keybits, const BYTE_T* in, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                BYTE_T* out)
{
    if (!raw_args_ok(in, len, out, key) || iv == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Only 128-bit keys have hardware methods; AES-192 always runs in software.
    if (keybits == 128) {
        const AES_METHOD_REG_S hw = aes_registered_methods();
        const AES128_CBC_FUNC fn = (op == MBEDTLS_AES_ENCRYPT) ? hw.cbc_enc_128 : hw.cbc_dec_128;
        if (fn != nullptr) {
            (void)fn(in, len, key, iv, out);
            return OPRT_OK;
        }
    }
    return soft_crypt(op, Mode::Cbc, keybits, key, iv, in, len, out);
}

// Runs a raw form over a new Malloc buffer: padded on encrypt, NUL-terminated on decrypt.
template <typename Raw>
OPERATE_RET into_new_buffer(bool encrypt, const BYTE_T* data, UINT_T len, BYTE_T** out, UINT_T* out_len,
                            Raw raw)
{
    // The cap keeps len + 16 from wrapping. Example: len 0xFFFFFFF5 would wrap to 5 and
    // under-allocate.
    if (data == nullptr || out == nullptr || out_len == nullptr || len == 0 ||
        len > UINT32_MAX - AES_BLOCK_LEN) {
        return OPRT_INVALID_PARM;
    }
    *out = nullptr;
    // Encrypt needs room for up to 16 pad bytes, decrypt one byte for the NUL. Example: encrypt
    // len 20 gives a 36-byte buffer, pad 12, n 32; len 32 gets a full pad block, n 48.
    auto* buf = static_cast<BYTE_T*>(Malloc(encrypt ? len + AES_BLOCK_LEN : len + 1));
    if (buf == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    std::memcpy(buf, data, len);
    // Decrypt passes len unchanged, so a length that is not a multiple of 16 fails in the raw form
    // and the buffer is freed.
    const UINT_T n = encrypt ? aes_pkcs7_pad(buf, len) : len;
    // The raw form reads and writes the same buffer.
    const OPERATE_RET rc = raw(buf, n);
    if (rc != OPRT_OK) {
        Free(buf);
        return rc;
    }
    // The NUL goes after the last decrypted byte; the pad stays, so callers use
    // aes_get_actual_length for the plain length.
    if (!encrypt) {
        buf[len] = '\0';
    }
    *out = buf;
    *out_len = n;
    return OPRT_OK;
}

} // namespace

OPERATE_RET aes128_ecb_encode_raw(const BYTE_T* data, UINT_T len, BYTE_T* ec_data, const BYTE_T* key)
{
    return ecb128(MBEDTLS_AES_ENCRYPT, data, len, ec_data, key);
}

OPERATE_RET aes128_ecb_decode_raw(const BYTE_T* data, UINT_T len, BYTE_T* dec_data, const BYTE_T* key)
{
    return ecb128(MBEDTLS_AES_DECRYPT, data, len, dec_data, key);
}

OPERATE_RET aes128_cbc_encode_raw(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                                  BYTE_T* ec_data)
{
    return cbc(MBEDTLS_AES_ENCRYPT, 128, data, len, key, iv, ec_data);
}

OPERATE_RET aes128_cbc_decode_raw(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                                  BYTE_T* dec_data)
{
    return cbc(MBEDTLS_AES_DECRYPT, 128, data, len, key, iv, dec_data);
}

OPERATE_RET aes192_cbc_encode_raw(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                                  BYTE_T* ec_data)
{
    return cbc(MBEDTLS_AES_ENCRYPT, 192, data, len, key, iv, ec_data);
}

OPERATE_RET aes192_cbc_decode_raw(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                                  BYTE_T* dec_data)
{
    return cbc(MBEDTLS_AES_DECRYPT, 192, data, len, key, iv, dec_data);
}

// The lambda keeps key, and in the CBC forms iv, by reference, so a CBC call advances the caller's
// IV.
OPERATE_RET aes128_ecb_encode(const BYTE_T* data, UINT_T len, BYTE_T** ec_data, UINT_T* ec_len,
                              const BYTE_T* key)
{
    return into_new_buffer(true, data, len, ec_data, ec_len,
                           [&](BYTE_T* b, UINT_T n) { return aes128_ecb_encode_raw(b, n, b, key); });
}

OPERATE_RET aes128_ecb_decode(const BYTE_T* data, UINT_T len, BYTE_T** dec_data, UINT_T* dec_len,
                              const BYTE_T* key)
{
    return into_new_buffer(false, data, len, dec_data, dec_len,
                           [&](BYTE_T* b, UINT_T n) { return aes128_ecb_decode_raw(b, n, b, key); });
}

OPERATE_RET aes128_cbc_encode(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv, BYTE_T** ec_data,
                              UINT_T* ec_len)
{
    return into_new_buffer(true, data, len, ec_data, ec_len,
                           [&](BYTE_T* b, UINT_T n) { return aes128_cbc_encode_raw(b, n, key, iv, b); });
}

OPERATE_RET aes128_cbc_decode(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                              BYTE_T** dec_data, UINT_T* dec_len)
{
    return into_new_buffer(false, data, len, dec_data, dec_len,
                           [&](BYTE_T* b, UINT_T n) { return aes128_cbc_decode_raw(b, n, key, iv, b); });
}

OPERATE_RET aes192_cbc_encode(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv, BYTE_T** ec_data,
                              UINT_T* ec_len)
{
    return into_new_buffer(true, data, len, ec_data, ec_len,
                           [&](BYTE_T* b, UINT_T n) { return aes192_cbc_encode_raw(b, n, key, iv, b); });
}

OPERATE_RET aes192_cbc_decode(const BYTE_T* data, UINT_T len, const BYTE_T* key, BYTE_T* iv,
                              BYTE_T** dec_data, UINT_T* dec_len)
{
    return into_new_buffer(false, data, len, dec_data, dec_len,
                           [&](BYTE_T* b, UINT_T n) { return aes192_cbc_decode_raw(b, n, key, iv, b); });
}

// Example: a 32-byte buffer ending in four bytes of 0x04 gives 28. The INT32_MAX cap keeps the
// result within INT_T.
INT_T aes_get_actual_length(const BYTE_T* dec_data, UINT_T dec_data_len)
{
    if (dec_data == nullptr || dec_data_len == 0 || dec_data_len > INT32_MAX) {
        return -1;
    }
    const BYTE_T pad = dec_data[dec_data_len - 1];
    // A last byte of 0 or above 16, or larger than the buffer, cannot be a pad.
    if (pad < 1 || pad > AES_BLOCK_LEN || pad > dec_data_len) {
        return -1;
    }
    BYTE_T diff = 0;
    // ORs the XOR of every pad byte with pad, with no early exit; any mismatch leaves diff
    // non-zero.
    for (UINT_T i = 1; i <= pad; ++i) {
        diff |= static_cast<BYTE_T>(dec_data[dec_data_len - i] ^ pad);
    }
    return diff == 0 ? static_cast<INT_T>(dec_data_len - pad) : -1;
}

OPERATE_RET aes_free_data(BYTE_T* data)
{
    // NULL gives OPRT_INVALID_PARM; anything else goes to Free.
    if (data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    Free(data);
    return OPRT_OK;
}
