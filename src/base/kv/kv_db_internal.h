// Shared by the files of the key-value database (kv_db*.cpp): the store's one
// control block and the steps one file takes for another. Everything here runs
// under the store's lock, or at open and close before and after it exists.
#pragma once

#include "base/kv/kv_db.h"
#include "base/kv/kv_db_format.h"
#include "base/sys/sync_prims.h"
#include "base/timer/timer_queue.h"
#include "base/util/file_atomic.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <string>

namespace kvdb
{

struct UDB_S {
    std::atomic<bool> inited{false};
    bool consistent = true; // the file matches hd; false after a change could not be undone
    FILE* db_file = nullptr;
    FILE* jnl_file = nullptr;
    std::string dir_nm;
    std::string db_file_nm;
    std::string bak_db_file_nm;
    std::string bak_tmp_nm;
    std::string db_tmp_nm;
    std::string db_keyfile_nm;
    std::string key_tmp_nm;
    std::string jnl_nm;
    std::array<BYTE_T, KV_DB_KEY_LEN> encrypt_key{};
    DATA_HD_S hd{};
    TIMER_ID backup_timer = 0;
    bool timer_added = false;
    TIME_S last_backup_tm = 0;
    MUTEX_HANDLE lock = nullptr;
};

extern UDB_S s_udb;

// kv_db.cpp
void close_file(FILE*& f);
bool remove_if_present(const std::string& path);
INT_T read_at(FILE* f, long off, VOID_T* buf, UINT_T len);
// Counts the change and seals the in-memory header with its CRC.
void seal_hd();
// Writes a whole small file through "<path>.tmp", so it is either old or new.
bool write_file_atomic(const std::string& path, const BYTE_T* data, UINT_T len);
// The same with the content written by fill (a copy of another file).
bool fill_file_atomic(const std::string& path, FILE_ATOMIC_FILL_CB fill, void* ctx);

// kv_db_key.cpp: the store key and its file.
bool parse_hex_key(const std::string& hex, std::array<BYTE_T, KV_DB_KEY_LEN>& out);
std::string to_hex(const BYTE_T* p, UINT_T n);
// An existing key file is always used. Without one, an existing store gets the
// caller's key and a new store a random one. *fresh: the key file is unreadable.
// 0 or KV_INIT_FILE_ERROR.
OPERATE_RET choose_key(bool store_present, const std::array<BYTE_T, KV_DB_KEY_LEN>& caller_key, bool* fresh);

// kv_db_backup.cpp: the byte copy "ravu_user.db_bak".
// Runs before every change: copies at most once a minute, else (re)arms the timer.
OPERATE_RET backup();
void backup_timer_cb(TIMER_ID, void* arg);
// Copies the backup file over the database file. -3 no backup file (errno tells
// whether it is absent); -1 an I/O error.
OPERATE_RET restore();

// kv_db_load.cpp: opening the files and reading the store.
void make_names(const std::string& dir);
// 0, KV_INIT_FILE_ERROR or KV_INIT_HEADER_FAILED.
OPERATE_RET open_files(const std::array<BYTE_T, KV_DB_KEY_LEN>& caller_key);
// After a change could not be undone: the file is read again as at open.
void reload();

} // namespace kvdb
