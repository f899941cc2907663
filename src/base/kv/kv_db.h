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

// Opens the store in dir (a device path ending with '/'). 0 also when already
// open; -8 key absent or not 16 bytes; -1 directory too long; -3 a file of the
// store can't be opened, read or written (nothing is replaced then); -5 a new
// header can't be written; -6 no backup timer; -7 no lock.
OPERATE_RET simplekv_init(const CHAR_T* dir, const BYTE_T* key, UINT_T key_len);
// Deletes the backup timer and the lock, closes the files; 0.
OPERATE_RET simplekv_deinit(VOID_T);
// -1 argument absent; -2 key too long, value of 0 bytes or whose ciphertext
// would reach 65536 bytes; -3 not open; -100 no slot left; -7 the change failed
// and was undone.
OPERATE_RET simplekv_write(const CHAR_T* key, const BYTE_T* value, UINT_T len);
// The value in a new buffer (NUL behind the value and behind the padding) that
// the caller frees with simplekv_free_data. -1 argument absent; -2 not open or
// key too long; -3 no such key; -4 no memory; -5 short read; -6 CRC mismatch or
// a value that does not decrypt.
OPERATE_RET simplekv_read(const CHAR_T* key, BYTE_T** value, UINT_T* p_len);
// As simplekv_read for the (*index)-th key, in slot order, that begins with the
// prefix (case ignored); *index is incremented on success.
OPERATE_RET simplekv_fuzz_read(const CHAR_T* prefix, UINT_T* index, BYTE_T** value, UINT_T* p_len);
// 0 also when absent; -1 argument absent or key too long; -2 not open or the
// header write failed (the change is undone).
OPERATE_RET simplekv_delete(const CHAR_T* key);
OPERATE_RET simplekv_fuzz_delete(const CHAR_T* prefix);
OPERATE_RET simplekv_free_data(BYTE_T* data);
// Empties the store; -1 not open; the header write's code after an undo.
OPERATE_RET simplekv_format(VOID_T);
// Closes the store and removes the backup file, then the database file; the
// store is closed afterwards. -1 not open; else the removal's result.
OPERATE_RET simplekv_factory(VOID_T);
OPERATE_RET simplekv_show_status(VOID_T);
