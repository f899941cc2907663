/*
 * Allocates a shared data block and tracks its references: cr_rfc_data sets the starting count,
 * get_rfc_data and put_rfc_data change it under the block's own mutex, and the put that brings the
 * count to zero or below frees the block through del_rfc_data.
 */
#include "base/util/rfc_data.h"

#include "base/mem/mem_pool.h"
#include "base/sys/sync_prims.h"

#include <cstring>

RFC_DATA_S* cr_rfc_data(BYTE_T* data, UINT_T len, BOOL_T malk, INT_T cnt)
{
    if (data == nullptr || len == 0) {
        return nullptr;
    }
    const size_t size = sizeof(RFC_DATA_S) + (malk ? len : 0);
    auto* r = static_cast<RFC_DATA_S*>(Malloc(size));
    if (r == nullptr) {
        return nullptr;
    }
    if (CreateMutexAndInit(&r->mutex) != OPRT_OK) {
        Free(r);
        return nullptr;
    }
    r->malk = malk ? TRUE : FALSE;
    r->rfc = cnt;
    r->data_len = len;
    if (malk) {
        // The copy sits right after the header in the same allocation, so the one Free of the
        // block releases both.
        r->data = reinterpret_cast<BYTE_T*>(r + 1);
        std::memcpy(r->data, data, len);
    } else {
        r->data = data;
    }
    return r;
}

VOID_T get_rfc_data(RFC_DATA_S* rfc_data)
{
    if (rfc_data == nullptr) {
        return;
    }
    MutexGuard g(rfc_data->mutex);
    ++rfc_data->rfc;
}

VOID_T put_rfc_data(RFC_DATA_S* rfc_data)
{
    if (rfc_data == nullptr) {
        return;
    }
    bool last = false;
    {
        MutexGuard g(rfc_data->mutex);
        // The guard ends before del_rfc_data runs, since that call releases this very mutex.
        last = --rfc_data->rfc <= 0;
    }
    if (last) {
        del_rfc_data(rfc_data);
    }
}

VOID_T del_rfc_data(RFC_DATA_S* rfc_data)
{
    if (rfc_data == nullptr) {
        return;
    }
    ReleaseMutex(rfc_data->mutex);
    if (!rfc_data->malk) {
        Free(rfc_data->data);
    }
    Free(rfc_data);
}
