/*
 * Keeps a fixed table of CA certificates per storage host, fetched from the cloud as Base64 DER,
 * and serves them to the TLS layer through hooks installed by the first cloud_require_new_ca.
 * Every table access holds s_ca.mutex, but the network fetch runs with the mutex released. An
 * entry is reserved by setting ca_len to 1, and other requesters for the same host wait on the
 * condition variable until that fetch either stores a certificate or frees the entry.
 * cloud_replace_ca fetches a held host's certificate again and swaps it in, while the TLS lookup
 * parses the held bytes under the mutex.
 */
#include "cloud/storage/storage_ca.h"

#include "base/crypto/base64.h"
#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "cloud/api/gw_cloud_calls.h"
#include "cloud/storage/heap_buf.h"
#include "cloud/storage/storage_ca_answer.h"
#include "cloud/tls/ravu_tls.h"
#include "device_core/dc_errno.h"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

constexpr int kFetchTries = 3;

// url is the host text, cut to 255 characters, and ca holds the decoded DER.
struct CaEntry {
    std::array<CHAR_T, STORAGE_CA_URL_LEN> url{};
    HeapBuf<BYTE_T> ca;
    UINT_T ca_len = 0; // 0 free, 1 taken while its first fetch runs
    UINT_T ca_type = 0;

    // Decoding never yields fewer than 2 bytes, so a held entry can never be mistaken for a
    // running fetch.
    bool held() const { return ca_len > 1; }
    bool fetching() const { return ca_len == 1; }
    // Matches reserved entries as well as held ones, so a second requester finds the running
    // fetch.
    bool is_for(const CHAR_T* host) const { return ca_len != 0 && std::strcmp(url.data(), host) == 0; }
    void release()
    {
        ca.reset();
        ca_len = 0;
        ca_type = 0;
        url.fill('\0');
    }
};

struct CaList {
    std::mutex mutex;
    std::condition_variable fetched;
    std::array<CaEntry, STORAGE_CA_MAX> list;
    // Set once; storage_ca_clear leaves it, so the hooks are installed only once per process.
    bool hooks_installed = false;
};

CaList s_ca;

// Adapts cloud_replace_ca to the TLS layer's void hook; its result is not passed on.
VOID_T replace_hook(const CHAR_T* hostname)
{
    cloud_replace_ca(hostname);
}

struct Der {
    HeapBuf<BYTE_T> bytes;
    UINT_T len = 0;
};

// One certificate fetch for host, up to three tries; the decoded DER or a code.
OPERATE_RET fetch_ca(const CHAR_T* host, INT_T index, const CHAR_T* tag, Der* out)
{
    cJSON* result = nullptr;
    OPERATE_RET ret = OPRT_COM_ERROR;
    // Between tries the partial answer is deleted and reset, so a later success starts from an
    // empty result.
    for (int i = 0; i < kFetchTries; ++i) {
        ret = httpc_iot_certificate_get_v10(&result, host);
        if (ret == OPRT_OK) {
            break;
        }
        PR_ERR("certificate get failed %d %s[%d]", ret, tag, index);
        cJSON_Delete(result);
        result = nullptr;
    }
    // After three failures the caller gets -803, whatever code the last try returned.
    if (ret != OPRT_OK) {
        PR_ERR("get certificate fail 3 times,so we do return");
        return OPRT_DB_JSON_TYPE;
    }
    const OPERATE_RET decoded = storage_ca_der_from_answer(result, &out->bytes, &out->len);
    cJSON_Delete(result);
    return decoded;
}

CaEntry* find_held(const CHAR_T* host)
{
    for (CaEntry& e : s_ca.list) {
        if (e.held() && e.is_for(host)) {
            return &e;
        }
    }
    return nullptr;
}

} // namespace

OPERATE_RET storage_ca_der_from_answer(const cJSON* result, HeapBuf<BYTE_T>* der, UINT_T* len)
{
    const bool text =
        cJSON_IsString(result) && result->valuestring != nullptr && result->valuestring[0] != '\0';
    if (!text) {
        PR_ERR("can not get json data from server");
        return OPRT_DB_JSON_TYPE;
    }
    // Four Base64 characters decode to three bytes, so 1600 characters get room for 1201 bytes.
    const size_t room = std::strlen(result->valuestring) * 3 / 4 + 1;
    *der = heap_alloc<BYTE_T>(room);
    if (!*der) {
        PR_ERR("fail to malloc %d for ca", static_cast<INT_T>(room));
        return OPRT_MALLOC_FAILED;
    }
    const INT_T n = ravu_base64_decode_n(result->valuestring, der->get(), room);
    // An answer that is not Base64 is a failed fetch, never an entry of garbage.
    if (n <= 1) {
        PR_ERR("certificate answer is not Base64");
        der->reset();
        return OPRT_DB_JSON_TYPE;
    }
    *len = static_cast<UINT_T>(n);
    return OPRT_OK;
}

OPERATE_RET cloud_require_new_ca(const CHAR_T* p_url, UINT_T ca_type)
{
    if (p_url == nullptr || p_url[0] == '\0') {
        PR_ERR("input null");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("require CA for url %s", log_esc(p_url).s);
    std::unique_lock<std::mutex> lock(s_ca.mutex);
    if (!s_ca.hooks_installed) {
        ravu_tls_set_ca_hooks(iot_tls_register_x509_crt_der_cb, replace_hook);
        s_ca.hooks_installed = true;
    }
    INT_T index = -1;
    // Each wake-up rescans the table, because entries may have been freed or filled while waiting;
    // the free slot found is used only when no entry matches the host.
    for (;;) {
        CaEntry* same = nullptr;
        index = -1;
        for (INT_T i = 0; i < STORAGE_CA_MAX; ++i) {
            CaEntry& e = s_ca.list[static_cast<size_t>(i)];
            if (e.is_for(p_url)) {
                same = &e;
                break;
            }
            if (index < 0 && e.ca_len == 0) {
                index = i;
            }
        }
        if (same == nullptr) {
            break;
        }
        if (same->held()) {
            PR_DEBUG("CA exist for url already");
            return OPRT_OK;
        }
        // The same host is being fetched by another caller: its outcome decides.
        s_ca.fetched.wait(lock);
    }
    if (index < 0) {
        PR_ERR("can not store more CA");
        return OPRT_COM_ERROR;
    }
    CaEntry& entry = s_ca.list[static_cast<size_t>(index)];
    // Reserving the slot before unlocking makes concurrent requesters for this host wait, instead
    // of fetching it a second time.
    entry.ca_len = 1;
    std::snprintf(entry.url.data(), entry.url.size(), "%s", p_url);
    lock.unlock();

    Der der;
    const OPERATE_RET ret = fetch_ca(p_url, index, "ca_list", &der);
    lock.lock();
    // A failed fetch frees the slot and wakes the waiters; they rescan, find no entry and start
    // their own fetch.
    if (ret != OPRT_OK) {
        entry.release();
        s_ca.fetched.notify_all();
        return ret;
    }
    entry.ca = std::move(der.bytes);
    entry.ca_len = der.len;
    entry.ca_type = ca_type;
    PR_DEBUG("new CA stored for i:%d url %s", index, log_esc(p_url).s);
    // Any other held entry of the same type with byte-identical DER is released. For two hosts
    // sharing one certificate, the older host's entry goes, and lookups for it return -901 until
    // it is required again.
    for (INT_T i = 0; i < STORAGE_CA_MAX; ++i) {
        CaEntry& e = s_ca.list[static_cast<size_t>(i)];
        if (&e != &entry && e.held() && e.ca_type == ca_type && e.ca_len == entry.ca_len &&
            std::memcmp(e.ca.get(), entry.ca.get(), e.ca_len) == 0) {
            PR_DEBUG("we find the same ca in list:%d,url:%s ca_type:%d i:%d", index, log_esc(e.url.data()).s,
                     ca_type, i);
            e.release();
        }
    }
    s_ca.fetched.notify_all();
    return OPRT_OK;
}

OPERATE_RET cloud_replace_ca(const CHAR_T* p_url)
{
    if (p_url == nullptr || p_url[0] == '\0') {
        PR_ERR("input null");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("replace CA for url %s", log_esc(p_url).s);
    INT_T index = -1;
    {
        std::lock_guard<std::mutex> lock(s_ca.mutex);
        // The index is kept only for the fetch log.
        const CaEntry* e = find_held(p_url);
        if (e == nullptr) {
            PR_DEBUG("can not find the replace CA");
            return OPRT_COM_ERROR;
        }
        index = static_cast<INT_T>(e - s_ca.list.data());
    }
    PR_DEBUG("find the replace CA");
    Der der;
    // The fetch runs unlocked, so the entry may be released meanwhile; that is why it is looked up
    // again below.
    const OPERATE_RET ret = fetch_ca(p_url, index, "CA_list", &der);
    if (ret != OPRT_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(s_ca.mutex);
    CaEntry* e = find_held(p_url);
    if (e == nullptr) {
        return OPRT_COM_ERROR; // removed as a duplicate meanwhile
    }
    // Lookups parse under this mutex, so the old block can go at once.
    e->ca = std::move(der.bytes);
    // ca_type and url stay as they were.
    e->ca_len = der.len;
    PR_DEBUG("replace CA success! stored for i:%d url %s", static_cast<INT_T>(e - s_ca.list.data()),
             log_esc(p_url).s);
    return OPRT_OK;
}

INT_T iot_tls_register_x509_crt_der_cb(mbedtls_x509_crt* p_ctx, const CHAR_T* hostname, USHORT_T /*port_num*/)
{
    if (p_ctx == nullptr || hostname == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lock(s_ca.mutex);
    // The port is not used; certificates are matched by host alone.
    const CaEntry* e = find_held(hostname);
    if (e == nullptr) {
        return OPRT_KVS_KEY_NOT_FOUND;
    }
    return ravu_tls_register_x509_crt_der(p_ctx, e->ca.get(), e->ca_len);
}

UINT_T storage_ca_count(CHAR_T (*hosts)[STORAGE_CA_URL_LEN])
{
    std::lock_guard<std::mutex> lock(s_ca.mutex);
    UINT_T n = 0;
    for (const CaEntry& e : s_ca.list) {
        if (e.held()) {
            if (hosts != nullptr) {
                // Hosts are filled in table order, each as its whole 256-byte field.
                std::memcpy(hosts[n], e.url.data(), STORAGE_CA_URL_LEN);
            }
            ++n;
        }
    }
    return n;
}

VOID_T storage_ca_clear(VOID_T)
{
    // Releases every entry, including reserved ones whose fetch is still running.
    std::lock_guard<std::mutex> lock(s_ca.mutex);
    for (CaEntry& e : s_ca.list) {
        e.release();
    }
}
