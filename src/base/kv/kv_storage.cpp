/*
 * Wraps the simplekv calls in a mutex of this file's own, created by the first kvs_init and
 * released by kvs_uninit. Reads pass through map_read, so -3 from the database becomes
 * OPRT_KVS_KEY_NOT_FOUND and any other nonzero code becomes OPRT_COM_ERROR. Writes, deletes and
 * format return the database's code unchanged.
 */
#include "base/kv/kv_storage.h"

#include "base/kv/kv_db.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/sys/sync_prims.h"

#include <cstring>

namespace
{

struct KVS_CNTL_S {
    MUTEX_HANDLE kvs_mutex = nullptr;
};

KVS_CNTL_S s_kvs;

OPERATE_RET map_read(OPERATE_RET rc)
{
    if (rc == 0) {
        return OPRT_OK;
    }
    return rc == -3 ? OPRT_KVS_KEY_NOT_FOUND : OPRT_COM_ERROR;
}

} // namespace

OPERATE_RET kvs_init(const CHAR_T* dir, const BYTE_T* key, UINT_T key_len)
{
    // The mutex survives repeated kvs_init calls; only a null handle makes a new one.
    if (s_kvs.kvs_mutex == nullptr) {
        const OPERATE_RET rc = CreateMutexAndInit(&s_kvs.kvs_mutex);
        if (rc != OPRT_OK) {
            return rc;
        }
    }
    PR_INFO("Init Kvs With File:%s", dir != nullptr ? dir : "(null)");
    MutexGuard guard(s_kvs.kvs_mutex);
    return simplekv_init(dir, key, key_len);
}

OPERATE_RET kvs_uninit(VOID_T)
{
    // Never initialised: the deinit runs without a lock.
    if (s_kvs.kvs_mutex == nullptr) {
        return simplekv_deinit();
    }
    OPERATE_RET rc = OPRT_OK;
    {
        // The guard's scope ends before ReleaseMutex, so the mutex is no longer held when it is
        // released.
        MutexGuard guard(s_kvs.kvs_mutex);
        rc = simplekv_deinit();
    }
    ReleaseMutex(s_kvs.kvs_mutex);
    s_kvs.kvs_mutex = nullptr;
    return rc;
}

OPERATE_RET kvs_read(const CHAR_T* key, BYTE_T** value, UINT_T* p_len)
{
    MutexGuard guard(s_kvs.kvs_mutex);
    return map_read(simplekv_read(key, value, p_len));
}

OPERATE_RET kvs_fuzzy_read(const CHAR_T* prefix, UINT_T* index, BYTE_T** value, UINT_T* p_len)
{
    MutexGuard guard(s_kvs.kvs_mutex);
    return map_read(simplekv_fuzz_read(prefix, index, value, p_len));
}

OPERATE_RET kvs_free_data(BYTE_T* data)
{
    if (data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    Free(data);
    return OPRT_OK;
}

OPERATE_RET kvs_write(const CHAR_T* key, const BYTE_T* value, UINT_T len)
{
    BYTE_T* old = nullptr;
    UINT_T old_len = 0;
    // A null value skips the comparison and goes straight to the write.
    if (value != nullptr && kvs_read(key, &old, &old_len) == OPRT_OK) {
        // Two lengths of zero count as the same without memcmp; the read buffer is freed in either
        // case.
        const bool same = old_len == len && (len == 0 || std::memcmp(old, value, len) == 0);
        kvs_free_data(old);
        if (same) {
            return OPRT_OK;
        }
    }
    MutexGuard guard(s_kvs.kvs_mutex);
    return simplekv_write(key, value, len);
}

OPERATE_RET kvs_delete(const CHAR_T* key)
{
    MutexGuard guard(s_kvs.kvs_mutex);
    return simplekv_delete(key);
}

OPERATE_RET kvs_fuzzy_delete(const CHAR_T* prefix)
{
    MutexGuard guard(s_kvs.kvs_mutex);
    return simplekv_fuzz_delete(prefix);
}

OPERATE_RET kvs_format(VOID_T)
{
    MutexGuard guard(s_kvs.kvs_mutex);
    return simplekv_format();
}
