// The single-file key-value database: up to 512 named values, each encrypted
// with AES-128-ECB under the store key and checked by CRC-32, in
// "ravu_user.db" with the byte copy "ravu_user.db_bak" and the key file
// "ravu_enckey.db". One store per process. Every operation but init and deinit
// runs under the store's lock; returns 0 or a negative code.
#pragma once

#include "base/types.h"

#define KV_DB_FILE_NAME "ravu_user.db"
#define KV_DB_BAK_FILE_NAME "ravu_user.db_bak"
#define KV_DB_KEY_FILE_NAME "ravu_enckey.db"
#define KV_DB_KEY_LEN 16
#define KV_DB_MAX_KEY_LEN 32

// Setting that relocates the store directory (default: the directory given).
#define KV_DB_DIR_SETTING "kv_db.storage_dir"
// Setting that holds the caller's built-in store key as 32 hex digits (default:
// the key given). It is used for an existing store whose key file is missing.
#define KV_DB_KEY_SETTING "kv_db.encrypt_key"

// Results: 0, or the function's own negative codes below (their values are
// what callers and logs rely on). A code from the AES layer may pass through
// a write or read as it is.

enum : OPERATE_RET {
    KV_INIT_BAD_DIR = -1,       // directory empty or too long
    KV_INIT_FILE_ERROR = -3,    // a file of the store can't be opened, read or written; nothing replaced
    KV_INIT_HEADER_FAILED = -5, // a new header can't be written
    KV_INIT_NO_TIMER = -6,      // no backup timer
    KV_INIT_NO_LOCK = -7,       // no lock
    KV_INIT_BAD_KEY = -8,       // key absent or not 16 bytes
};
// Opens the store in dir (a device path ending with '/'). 0 also when already
// open.
OPERATE_RET simplekv_init(const CHAR_T* dir, const BYTE_T* key, UINT_T key_len);
// Deletes the backup timer and the lock, closes the files; 0.
OPERATE_RET simplekv_deinit(VOID_T);

enum : OPERATE_RET {
    KV_WRITE_ARG_MISSING = -1,
    KV_WRITE_BAD_ARG = -2, // key too long, value of 0 bytes or whose ciphertext would reach 65536 bytes
    KV_WRITE_NOT_OPEN = -3,
    KV_WRITE_FAILED = -7, // the change failed and was undone
    KV_WRITE_NO_SLOT = -100,
};
OPERATE_RET simplekv_write(const CHAR_T* key, const BYTE_T* value, UINT_T len);

enum : OPERATE_RET {
    KV_READ_ARG_MISSING = -1,
    KV_READ_REFUSED = -2, // not open, or key too long
    KV_READ_NO_KEY = -3,
    KV_READ_NO_MEMORY = -4,
    KV_READ_SHORT = -5,
    KV_READ_DAMAGED = -6, // CRC mismatch or a value that does not decrypt
};
// The value in a new buffer (NUL behind the value and behind the padding) that
// the caller frees with simplekv_free_data.
OPERATE_RET simplekv_read(const CHAR_T* key, BYTE_T** value, UINT_T* p_len);
// As simplekv_read for the (*index)-th key, in slot order, that begins with the
// prefix (case ignored); *index is incremented on success.
OPERATE_RET simplekv_fuzz_read(const CHAR_T* prefix, UINT_T* index, BYTE_T** value, UINT_T* p_len);

enum : OPERATE_RET {
    KV_DELETE_BAD_KEY = -1, // argument absent or key too long
    KV_DELETE_FAILED = -2,  // not open, or the header write failed (the change is undone)
};
// 0 also when absent.
OPERATE_RET simplekv_delete(const CHAR_T* key);
OPERATE_RET simplekv_fuzz_delete(const CHAR_T* prefix);
// -1 when data is absent.
OPERATE_RET simplekv_free_data(BYTE_T* data);

enum : OPERATE_RET {
    KV_FORMAT_NOT_OPEN = -1,
    KV_FORMAT_FAILED = -2, // the header write failed (the change is undone)
};
// Empties the store.
OPERATE_RET simplekv_format(VOID_T);

enum : OPERATE_RET {
    KV_FACTORY_FAILED = -1, // not open, or a file could not be removed
};
// Closes the store and removes the backup file, then the database file; the
// store is closed afterwards.
OPERATE_RET simplekv_factory(VOID_T);
// -1 when not open.
OPERATE_RET simplekv_show_status(VOID_T);
