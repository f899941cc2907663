// The key-value store: the database file behind one lock of its own, with the
// store's result codes (-901 absent) and writes of unchanged values skipped.
#pragma once

#include "base/types.h"

// Storage directory of the SDK's store (a device path); the setting
// "kv_db.storage_dir" moves it.
#define KVS_STORAGE_PATH "/DeviceInfo/ravu/"

OPERATE_RET kvs_init(const CHAR_T* dir, const BYTE_T* key, UINT_T key_len);
OPERATE_RET kvs_uninit(VOID_T);
// 0; -901 absent; -1 any other failure. The value is released with kvs_free_data.
OPERATE_RET kvs_read(const CHAR_T* key, BYTE_T** value, UINT_T* p_len);
// The (*index)-th key, in slot order, that begins with prefix (case ignored);
// *index is incremented on success. Codes as kvs_read.
OPERATE_RET kvs_fuzzy_read(const CHAR_T* prefix, UINT_T* index, BYTE_T** value, UINT_T* p_len);
// -2 absent; else releases the buffer (Free), 0.
OPERATE_RET kvs_free_data(BYTE_T* data);
// 0 without a write when the stored value has the same bytes and length; else
// the database's write code.
OPERATE_RET kvs_write(const CHAR_T* key, const BYTE_T* value, UINT_T len);
OPERATE_RET kvs_delete(const CHAR_T* key);
OPERATE_RET kvs_fuzzy_delete(const CHAR_T* prefix);
OPERATE_RET kvs_format(VOID_T);
