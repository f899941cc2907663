/*
 * Encrypts and decrypts picture buffers with AES-128-CBC behind a 64-byte head, using either the
 * caller's key or one cloud key shared by the whole process. key_of chooses the key. A key the
 * caller gives is copied. Otherwise the first call fetches encryptKey under s_key's mutex, and
 * later calls copy the cached bytes until pic_crypt_forget_cloud_key clears them. Encryption pads
 * the plain bytes to whole blocks, encrypts them in place after the head, and only then writes the
 * head. Decryption reads the IV back from bytes 4 to 19 of the head and strips the pad.
 */
#include "cloud/storage/pic_crypt.h"

#include "base/crypto/aes.h"
#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "cloud/api/gw_cloud_calls.h"
#include "cloud/storage/heap_buf.h"
#include "device_core/dc_errno.h"
#include "platform/secure_random.h"

#include <array>
#include <cJSON.h>
#include <cstring>
#include <mutex>

namespace
{

// The largest input decryption accepts: the head plus the padded length of the largest plain size.
// For 307119 bytes that is (19194 + 1) * 16 = 307120, so 307184 in all.
constexpr UINT_T kMaxEncrypted =
    PIC_CRYPT_HEAD_LEN + (PIC_CRYPT_MAX_PLAIN / AES_BLOCK_LEN + 1) * AES_BLOCK_LEN;
// 80 bytes: the head plus one block, which is what a 1-byte picture encrypts to.
constexpr UINT_T kMinEncrypted = PIC_CRYPT_HEAD_LEN + AES_BLOCK_LEN;
constexpr size_t kKeyChars = 16;

using Key = std::array<BYTE_T, AES_BLOCK_LEN>;

struct CloudKey {
    std::mutex mutex;
    Key key{};
    bool present = false;
};

// The one cached cloud key of the process; key and present are read and written only under its
// mutex.
CloudKey s_key;

// The key of a call: the caller's, else the cloud's (fetched on first use).
OPERATE_RET key_of(const BYTE_T* local, Key* out)
{
    if (local != nullptr) {
        // A caller's key is taken as exactly 16 bytes.
        std::memcpy(out->data(), local, out->size());
        return OPRT_OK;
    }
    std::lock_guard<std::mutex> lock(s_key.mutex);
    // A failed fetch leaves present false, so the next call without a local key tries the fetch
    // again.
    if (!s_key.present) {
        cJSON* result = nullptr;
        const OPERATE_RET ret = httpc_iot_cloud_storage_encrypt_key_get(&result);
        if (ret != OPRT_OK) {
            cJSON_Delete(result);
            return ret;
        }
        const cJSON* k = cJSON_GetObjectItemCaseSensitive(result, "encryptKey");
        if (!cJSON_IsString(k) || k->valuestring == nullptr) {
            PR_ERR("fail to get value for encryptKey");
            cJSON_Delete(result);
            return OPRT_DB_JSON_TYPE;
        }
        const size_t len = std::strlen(k->valuestring);
        if (len > kKeyChars) {
            PR_ERR("invalid key value for encryptKey");
            cJSON_Delete(result);
            return OPRT_DB_JSON_TYPE;
        }
        // A key shorter than 16 characters is padded with zero bytes; a 10-character key ends in 6
        // zeros.
        s_key.key.fill(0);
        std::memcpy(s_key.key.data(), k->valuestring, len);
        s_key.present = true;
        cJSON_Delete(result);
    }
    *out = s_key.key;
    return OPRT_OK;
}

// Writes v little-endian, so 1 becomes the bytes 01 00 00 00.
void put_u32(BYTE_T* p, UINT_T v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<BYTE_T>(v >> (8 * i));
    }
}

} // namespace

OPERATE_RET cloud_encrypt_pic_with_random_iv(const BYTE_T* buffer, UINT_T size, BYTE_T** en_buffer,
                                             UINT_T* en_size, const BYTE_T* local_aes_key)
{
    if (buffer == nullptr || size == 0 || en_buffer == nullptr || en_size == nullptr) {
        PR_ERR("input null");
        return OPRT_INVALID_PARM;
    }
    if (size > PIC_CRYPT_MAX_PLAIN) {
        PR_ERR("invalid size >= %d-16-head size", 307200);
        return OPRT_INVALID_PARM;
    }
    Key key{};
    const OPERATE_RET ret = key_of(local_aes_key, &key);
    if (ret != OPRT_OK) {
        return ret;
    }
    // Each random byte gives one hex digit: 256 is a multiple of 16, so no bias.
    std::array<BYTE_T, AES_BLOCK_LEN> iv{};
    if (plat_random_bytes(iv.data(), iv.size()) != 0) {
        PR_ERR("no random bytes for the IV");
        return OPRT_COM_ERROR;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // The IV bytes are themselves 16 lowercase hex characters, and the head stores them in that
    // form.
    for (BYTE_T& b : iv) {
        b = static_cast<BYTE_T>(kHex[b & 15]);
    }
    // The pad always adds 1 to 16 bytes. For size 30, padded is 32, with two bytes of value 2. For
    // size 32, padded is 48, with sixteen bytes of value 16.
    const UINT_T padded = (size / AES_BLOCK_LEN + 1) * AES_BLOCK_LEN;
    // The 80 extra bytes cover the 64-byte head and the largest pad of 16.
    auto* out = static_cast<BYTE_T*>(std::malloc(size + 80));
    if (out == nullptr) {
        PR_ERR("fail to malloc %d", size + 80);
        return OPRT_MALLOC_FAILED;
    }
    BYTE_T* body = out + PIC_CRYPT_HEAD_LEN;
    std::memcpy(body, buffer, size);
    std::memset(body + size, static_cast<int>(padded - size), padded - size);
    // A copy is passed, so the head gets the untouched IV even if the call advances its IV
    // argument.
    std::array<BYTE_T, AES_BLOCK_LEN> chain = iv;
    if (aes128_cbc_encode_raw(body, padded, key.data(), chain.data(), body) != OPRT_OK) {
        std::free(out);
        return OPRT_COM_ERROR;
    }
    // The head: bytes 0 to 3 hold version 1, bytes 4 to 19 hold the IV, bytes 20 to 23 hold the
    // plain size, and the rest stay zero.
    std::memset(out, 0, PIC_CRYPT_HEAD_LEN);
    put_u32(out, 1);
    std::memcpy(out + 4, iv.data(), iv.size());
    put_u32(out + 20, size);
    *en_buffer = out;
    *en_size = padded + PIC_CRYPT_HEAD_LEN;
    PR_DEBUG("en with key[%s] iv[%s], size %d to %d", "******",
             log_esc_n(reinterpret_cast<const CHAR_T*>(iv.data()), iv.size()).s, size, *en_size);
    return OPRT_OK;
}

OPERATE_RET cloud_decrypt_pic_with_random_iv(const BYTE_T* buffer, UINT_T size, BYTE_T* de_buffer,
                                             UINT_T* de_size, const BYTE_T* local_aes_key)
{
    if (buffer == nullptr || size == 0 || de_size == nullptr) {
        PR_ERR("input null");
        return OPRT_INVALID_PARM;
    }
    // The head and at least one block, whole blocks after the head.
    if (size < kMinEncrypted || size > kMaxEncrypted || (size - PIC_CRYPT_HEAD_LEN) % AES_BLOCK_LEN != 0) {
        PR_ERR("invalid size %d", size);
        return OPRT_INVALID_PARM;
    }
    if (local_aes_key != nullptr) {
        PR_DEBUG("use local key");
    }
    Key key{};
    const OPERATE_RET ret = key_of(local_aes_key, &key);
    if (ret != OPRT_OK) {
        return ret;
    }
    const UINT_T body_len = size - PIC_CRYPT_HEAD_LEN;
    if (de_buffer == nullptr) {
        PR_ERR("fail to malloc %d", body_len);
        return OPRT_MALLOC_FAILED;
    }
    // *de_size carries the room in and the plain length out.
    if (*de_size < body_len) {
        PR_ERR("output room %d below %d", *de_size, body_len);
        return OPRT_INVALID_PARM;
    }
    std::array<BYTE_T, AES_BLOCK_LEN> iv{};
    std::memcpy(iv.data(), buffer + 4, iv.size());
    PR_DEBUG("de with key[%s] iv[%s], size %d to %d", "******",
             log_esc_n(reinterpret_cast<const CHAR_T*>(iv.data()), iv.size()).s, size, body_len);
    // The whole body is decrypted, pad included, which is why the room must hold size - 64 bytes.
    if (aes128_cbc_decode_raw(buffer + PIC_CRYPT_HEAD_LEN, body_len, key.data(), iv.data(), de_buffer) !=
        OPRT_OK) {
        return OPRT_COM_ERROR;
    }
    const INT_T plain = aes_get_actual_length(de_buffer, body_len);
    // A negative result from the pad check is reported as a bad pad; de_buffer then holds
    // decrypted bytes but *de_size is unchanged.
    if (plain < 0) {
        PR_ERR("bad padding");
        return OPRT_INVALID_PARM;
    }
    *de_size = static_cast<UINT_T>(plain);
    return OPRT_OK;
}

VOID_T pic_crypt_forget_cloud_key(VOID_T)
{
    // Zeroes the bytes as well as the flag, so the next cloud-keyed call fetches the key again.
    std::lock_guard<std::mutex> lock(s_key.mutex);
    s_key.key.fill(0);
    s_key.present = false;
}
