// The encryptor singleton: the cloud-storage key (stored, else fetched), the
// fresh IV of every Encrypt, and the MD5 check against the cloud's digest.
// One mutex guards the record: creation, key changes and the copy of the key
// that every Encrypt and Decrypt takes, so no slice is ever encrypted under a
// mix of an old and a new key. A refetch waits on the network under a second
// mutex only, so frames go on under the held key meanwhile.
#include "media/crypt/media_encryptor.h"

#include "base/crypto/md5.h"
#include "base/log/log.h"
#include "base/util/json_ptr.h"
#include "device_core/dc_errno.h"
#include "device_core/ws_db.h"
#include "media/cloud_calls/media_cloud.h"
#include "platform/secure_random.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace
{

constexpr const CHAR_T* kStoreKey = "cloud_enc_key";
// Stands for the key in the log lines that name it.
constexpr const CHAR_T* kKeyMask = "******";

using Key = std::array<BYTE_T, ENCRYPTOR_KEY_LEN>;

// Random bytes for IVs are drawn from the kernel a pool at a time: one
// system call per 16 frames rather than one per frame. Bytes handed out are
// wiped from the pool.
constexpr size_t kRandomPool = 256;

struct EncryptorCtl {
    std::mutex mtx;
    std::mutex fetchMtx; // one refetch at a time; taken before mtx, never inside it
    ENCRYPTOR_S rec{};
    std::array<BYTE_T, kRandomPool> random{};
    size_t randomLeft = 0;
};

EncryptorCtl& encryptor_ctl()
{
    static EncryptorCtl g_ctl;
    return g_ctl;
}

// Asks the cloud for the key (no lock needed: it waits on the network).
OPERATE_RET fetch_key(Key& key)
{
    cJSON* raw = nullptr;
    const OPERATE_RET rc = media_cloud_storage_key_get(&raw);
    const CjsonPtr result(raw);
    if (rc != OPRT_OK) {
        PR_ERR("get cloud storage encrypt key fails %d", rc);
        return rc;
    }
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(result.get(), "encryptKey");
    const CHAR_T* text = cJSON_IsString(item) ? item->valuestring : nullptr;
    if (text == nullptr || text[0] == '\0') {
        PR_ERR("fail to get value for encryptKey");
        return OPRT_DB_JSON_TYPE;
    }
    const size_t len = std::strlen(text);
    if (len > ENCRYPTOR_KEY_LEN) {
        PR_ERR("invalid key value for encryptKey");
        return OPRT_DB_JSON_TYPE;
    }
    // A short key leaves zeros behind it, never the old key's tail.
    key.fill(0);
    std::memcpy(key.data(), text, len);
    return OPRT_OK;
}

// Keeps a fetched key: record and store. Caller holds the mutex.
VOID_T keep_key_locked(ENCRYPTOR_S& rec, const Key& key)
{
    std::memset(rec.encryptKey, 0, sizeof rec.encryptKey);
    std::memcpy(rec.encryptKey, key.data(), key.size());
    const OPERATE_RET wrc =
        wd_common_write(kStoreKey, reinterpret_cast<const BYTE_T*>(rec.encryptKey), ENCRYPTOR_KEY_LEN + 1);
    if (wrc != OPRT_OK) {
        PR_ERR("write %s fails %d", kStoreKey, wrc);
    }
    rec.encryptKeyUpdated = TRUE;
    PR_NOTICE("encryptKey [%s]", kKeyMask);
}

// Fetches outside the record's mutex, then keeps the key under it.
OPERATE_RET refetch(EncryptorCtl& c)
{
    const std::lock_guard<std::mutex> one(c.fetchMtx);
    Key key{};
    const OPERATE_RET rc = fetch_key(key);
    if (rc == OPRT_OK) {
        const std::lock_guard<std::mutex> lock(c.mtx);
        keep_key_locked(c.rec, key);
    }
    key.fill(0);
    return rc;
}

// The stored key when the store holds one of 16 bytes or more.
bool read_stored_key(ENCRYPTOR_S& rec)
{
    BYTE_T* value = nullptr;
    UINT_T len = 0;
    const OPERATE_RET rc = wd_common_read(kStoreKey, &value, &len);
    const bool ok = rc == OPRT_OK && value != nullptr && len >= ENCRYPTOR_KEY_LEN;
    if (ok) {
        std::memcpy(rec.encryptKey, value, ENCRYPTOR_KEY_LEN);
    } else if (rc == OPRT_KVS_KEY_NOT_FOUND) {
        // None stored yet (a factory device): it is fetched from the cloud.
        PR_NOTICE("read local cloud encrypt key fails ..%d", rc);
    } else {
        PR_ERR("read local cloud encrypt key fails ..%d", rc);
    }
    if (value != nullptr) {
        std::memset(value, 0, len);
        wd_common_free_data(value);
    }
    return ok;
}

// n random bytes from the pool, refilled from the system's source when short.
// Caller holds the mutex.
bool take_random_locked(EncryptorCtl& c, BYTE_T* out, size_t n)
{
    if (c.randomLeft < n) {
        if (plat_random_bytes(c.random.data(), c.random.size()) != 0) {
            PR_ERR("no random bytes for the iv");
            return false;
        }
        c.randomLeft = c.random.size();
    }
    BYTE_T* from = c.random.data() + (c.random.size() - c.randomLeft);
    std::memcpy(out, from, n);
    std::memset(from, 0, n);
    c.randomLeft -= n;
    return true;
}

// Copies the held key and, when iv is given, writes a fresh IV there: 16
// characters of "0123456789abcdef" from random bytes (the alphabet has 16
// letters, so the low four bits of a byte pick one without bias). Under the
// mutex; false when no key is held.
bool copy_held_locked(EncryptorCtl& c, Key& key, std::array<BYTE_T, ENCRYPTOR_IV_LEN>& random, bool withIv,
                      OPERATE_RET& rc)
{
    const std::lock_guard<std::mutex> lock(c.mtx);
    if (!c.rec.encryptKeyUpdated) {
        return false;
    }
    rc = withIv && !take_random_locked(c, random.data(), random.size()) ? OPRT_COM_ERROR : OPRT_OK;
    std::memcpy(key.data(), c.rec.encryptKey, key.size());
    return true;
}

// Copies the held key, fetching one first (outside the mutex) when none is held.
OPERATE_RET copy_key(Key& key, BYTE_T* iv = nullptr)
{
    static constexpr CHAR_T kAlphabet[] = "0123456789abcdef";
    EncryptorCtl& c = encryptor_ctl();
    std::array<BYTE_T, ENCRYPTOR_IV_LEN> random{};
    OPERATE_RET rc = OPRT_OK;
    if (!copy_held_locked(c, key, random, iv != nullptr, rc)) {
        PR_WARN("no encrypt key, update");
        if (refetch(c) != OPRT_OK || !copy_held_locked(c, key, random, iv != nullptr, rc)) {
            return OPRT_COM_ERROR;
        }
    }
    if (rc != OPRT_OK) {
        return rc;
    }
    if (iv != nullptr) {
        for (size_t i = 0; i < random.size(); ++i) {
            iv[i] = static_cast<BYTE_T>(kAlphabet[random[i] & 0x0F]);
        }
        random.fill(0);
    }
    return OPRT_OK;
}

OPERATE_RET update_encrypt_info()
{
    return refetch(encryptor_ctl());
}

OPERATE_RET encrypt(const BYTE_T* data, UINT_T size, BYTE_T* encryptedData, UINT_T* encryptedSize, BYTE_T* iv)
{
    if (iv == nullptr) {
        PR_ERR("parameter error ");
        return OPRT_INVALID_PARM;
    }
    Key key{};
    if (copy_key(key, iv) != OPRT_OK) {
        return OPRT_COM_ERROR;
    }
    const OPERATE_RET rc =
        OpensslAES_CBC128_encrypt(data, size, encryptedData, encryptedSize, key.data(), iv);
    key.fill(0);
    return rc;
}

OPERATE_RET decrypt(const BYTE_T* data, UINT_T size, BYTE_T* decryptedData, UINT_T* decryptedSize,
                    const BYTE_T* iv)
{
    Key key{};
    if (copy_key(key) != OPRT_OK) {
        return OPRT_COM_ERROR;
    }
    const OPERATE_RET rc =
        OpensslAES_CBC128_decrypt(data, size, decryptedData, decryptedSize, key.data(), iv);
    key.fill(0);
    return rc;
}

// cloudKeyMd5 is the cloud's text: only 32 digits and its end can match,
// and nothing past its end is read.
bool key_md5_matches(const ENCRYPTOR_S& rec, const BYTE_T* cloudKeyMd5)
{
    const auto* text = reinterpret_cast<const CHAR_T*>(cloudKeyMd5);
    if (strnlen(text, ENCRYPTOR_KEY_MD5_LEN + 1) != ENCRYPTOR_KEY_MD5_LEN) {
        return false;
    }
    UNI_MD5_CTX_S md5{};
    std::array<BYTE_T, 16> digest{};
    uni_md5_init(&md5);
    uni_md5_update(&md5, reinterpret_cast<const BYTE_T*>(rec.encryptKey), ENCRYPTOR_KEY_LEN);
    uni_md5_final(&md5, digest.data());
    static constexpr CHAR_T kHex[] = "0123456789abcdef";
    std::array<CHAR_T, ENCRYPTOR_KEY_MD5_LEN> hex{};
    for (size_t i = 0; i < digest.size(); ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return std::memcmp(hex.data(), cloudKeyMd5, hex.size()) == 0;
}

OPERATE_RET check_and_update_enc_key(const BYTE_T* cloudKeyMd5)
{
    EncryptorCtl& c = encryptor_ctl();
    {
        const std::lock_guard<std::mutex> lock(c.mtx);
        if (!c.rec.inited) {
            PR_ERR("check encrypt key fail, because encryptor not init");
            return OPRT_COM_ERROR;
        }
        if (cloudKeyMd5 == nullptr) {
            PR_ERR("parameter error ");
            return OPRT_INVALID_PARM;
        }
        if (c.rec.encryptKeyUpdated) {
            if (key_md5_matches(c.rec, cloudKeyMd5)) {
                PR_NOTICE("CHECK cloud enc key success");
                return OPRT_OK;
            }
            PR_ERR("cloud encrypt key MD5 check failed!");
        }
    }
    PR_NOTICE("CHECK cloud enc key fail, update from cloud");
    const OPERATE_RET rc = refetch(c);
    const std::lock_guard<std::mutex> lock(c.mtx);
    c.rec.encryptKeyUpdated = TRUE; // also after a failed fetch: the held key stays in use
    return rc;
}

} // namespace

ENCRYPTOR_S* GetEncryptorInstance(VOID_T)
{
    EncryptorCtl& c = encryptor_ctl();
    const std::lock_guard<std::mutex> lock(c.mtx);
    ENCRYPTOR_S& rec = c.rec;
    if (rec.inited) {
        return &rec;
    }
    rec = ENCRYPTOR_S{};
    rec.UpdateEncryptInfo = update_encrypt_info;
    rec.Encrypt = encrypt;
    rec.Decrypt = decrypt;
    rec.EncryptWithKeyIv = OpensslAES_CBC128_encrypt;
    rec.CheckAndUpdateEncKey = check_and_update_enc_key;
    if (!read_stored_key(rec)) {
        // Creation: nothing encrypts before a key is held, so the fetch may
        // wait under the record's mutex.
        Key key{};
        const OPERATE_RET rc = fetch_key(key);
        if (rc == OPRT_OK) {
            keep_key_locked(rec, key);
        }
        key.fill(0);
        if (rc != OPRT_OK) {
            return &rec; // not initialised: the next call tries again
        }
    }
    PR_NOTICE("use key :%s", kKeyMask);
    rec.encryptKeyUpdated = TRUE;
    rec.inited = TRUE;
    return &rec;
}
