#include "base/kv/kv_db.h"

#include "base/crypto/aes.h"
#include "base/kv/kv_db_file_io.h"
#include "base/kv/kv_db_format.h"
#include "base/kv/kv_db_journal.h"
#include "base/kv/kv_db_migrate.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/sys/sync_prims.h"
#include "base/time/uni_time.h"
#include "base/timer/sys_timer.h"
#include "platform/device_path.h"
#include "platform/secure_random.h"
#include "platform/settings.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

using kvdb::Change;
using kvdb::HdId;

namespace
{

constexpr TIME_S kBackupDelayS = 60;
constexpr TIME_MS kBackupTimerMs = 120000;
constexpr UINT_T kCopyPiece = 1024;
constexpr size_t kDirMax = 128 - 14;
constexpr UINT_T kKeyLimit = 1000;
// Larger than any store the format can describe (512 slots of at most 65604 bytes).
constexpr long kMaxFileSize = 64L * 1024 * 1024;

enum class Load { Ok, Damaged, IoError };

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

UDB_S s_udb;

// ---- small helpers ----

bool key_ok(const CHAR_T* key)
{
    return strnlen(key, kKeyLimit) <= KV_DB_MAX_KEY_LEN;
}

void close_file(FILE*& f)
{
    kvf_close(f);
    f = nullptr;
}

bool remove_if_present(const std::string& path)
{
    if (kvf_remove(path.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    PR_ERR("remove %s fail %d", path.c_str(), errno);
    return false;
}

// Key file bytes: neighbouring bytes exchanged and the halves exchanged; the
// same steps turn them back.
std::array<BYTE_T, KV_DB_KEY_LEN> key_file_form(const BYTE_T* key)
{
    std::array<BYTE_T, KV_DB_KEY_LEN> out{};
    for (UINT_T i = 0; i < KV_DB_KEY_LEN; ++i) {
        out[i ^ 9u] = key[i];
    }
    return out;
}

bool parse_hex_key(const std::string& hex, std::array<BYTE_T, KV_DB_KEY_LEN>& out)
{
    if (hex.size() != 2 * KV_DB_KEY_LEN) {
        return false;
    }
    for (UINT_T i = 0; i < KV_DB_KEY_LEN; ++i) {
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = hex[2 * i + k];
            const int d = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
            if (d < 0) {
                return false;
            }
            v = v * 16 + static_cast<unsigned>(d);
        }
        out[i] = static_cast<BYTE_T>(v);
    }
    return true;
}

std::string to_hex(const BYTE_T* p, UINT_T n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (UINT_T i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Writes a whole small file through a temporary one, so it is either old or new.
bool write_file_atomic(const std::string& tmp, const std::string& path, const BYTE_T* data, UINT_T len)
{
    FILE* f = kvf_open(tmp.c_str(), "wb+", nullptr);
    if (f == nullptr) {
        PR_ERR("file open failed [%s]", tmp.c_str());
        return false;
    }
    const bool written = kvf_write(f, data, len) == len && kvf_fsync(f) == 0;
    kvf_close(f);
    if (!written) {
        PR_ERR("write data fail, size = %u", len);
        return false;
    }
    return kvf_rename(tmp.c_str(), path.c_str()) == 0 && kvf_fsync_dir(s_udb.dir_nm.c_str()) == 0;
}

INT_T read_at(FILE* f, long off, VOID_T* buf, UINT_T len)
{
    if (kvf_seek(f, off, SEEK_SET) != 0) {
        return -1;
    }
    return kvf_read(f, buf, len);
}

// ---- lookup ----

INT_T find_exact(const CHAR_T* key)
{
    const DATA_HD_S& hd = s_udb.hd;
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        if (hd.mag_rec[i].valid != 0 && std::strncmp(hd.mag_rec[i].key, key, KV_DB_MAX_KEY_LEN + 1) == 0) {
            return static_cast<INT_T>(i);
        }
    }
    return -1;
}

bool prefix_match(const KV_MAG_REC_S& r, const CHAR_T* prefix, size_t plen)
{
    return r.valid != 0 && strncasecmp(r.key, prefix, plen) == 0;
}

INT_T find_prefix(const CHAR_T* prefix, UINT_T skip)
{
    const DATA_HD_S& hd = s_udb.hd;
    const size_t plen = std::strlen(prefix);
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        if (prefix_match(hd.mag_rec[i], prefix, plen)) {
            if (skip == 0) {
                return static_cast<INT_T>(i);
            }
            --skip;
        }
    }
    return -1;
}

// ---- header, backup, restore ----

void seal_hd()
{
    ++s_udb.hd.wr_count;
    s_udb.hd.crc32 = kvdb::hd_crc(s_udb.hd);
}

// A whole new header, written without the journal (whose record is spent first).
OPERATE_RET write_new_hd()
{
    PR_DEBUG("init NEW normal file");
    kvdb::hd_make_new(s_udb.hd);
    seal_hd();
    if (kvdb::journal_clear(s_udb.jnl_file) != 0 || kvf_seek(s_udb.db_file, 0, SEEK_SET) != 0 ||
        kvf_write(s_udb.db_file, &s_udb.hd, KV_DB_HD_SIZE) != KV_DB_HD_SIZE ||
        kvf_fsync(s_udb.db_file) != 0) {
        PR_ERR("__write_data_hd error:%d", -2);
        return -2;
    }
    s_udb.consistent = true;
    return 0;
}

// Writes the sealed in-memory header (and a slot) through the journal.
OPERATE_RET commit(UINT_T rec_cnt, HdId a, HdId b, UINT_T data_off, const BYTE_T* data, UINT_T len)
{
    const Change c{&s_udb.hd, kvdb::hd_used_len(rec_cnt), a, b, data_off, data, len};
    if (kvdb::journal_write(s_udb.jnl_file, c) != 0) {
        return -1;
    }
    return kvdb::change_apply(s_udb.db_file, c, KV_DB_HD_SIZE);
}

OPERATE_RET copy_file(FILE* from, FILE* to)
{
    if (kvf_seek(from, 0, SEEK_SET) != 0 || kvf_seek(to, 0, SEEK_SET) != 0) {
        return -1;
    }
    std::array<BYTE_T, kCopyPiece> buf{};
    for (;;) {
        const INT_T n = kvf_read(from, buf.data(), kCopyPiece);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return kvf_fsync(to);
        }
        if (kvf_write(to, buf.data(), static_cast<UINT_T>(n)) != static_cast<UINT_T>(n)) {
            PR_ERR("fwrite failed [%d]", n);
            return -1;
        }
    }
}

// Byte copy of the database file as the backup file, replaced in one step.
OPERATE_RET backup_now()
{
    if (!s_udb.consistent) {
        PR_ERR("store file not consistent, no backup");
        return -1;
    }
    FILE* tmp = kvf_open(s_udb.bak_tmp_nm.c_str(), "wb+", nullptr);
    if (tmp == nullptr) {
        PR_ERR("open back file fails %s", s_udb.bak_tmp_nm.c_str());
        return -3;
    }
    const OPERATE_RET rc = copy_file(s_udb.db_file, tmp);
    kvf_close(tmp);
    if (rc != 0 || kvf_rename(s_udb.bak_tmp_nm.c_str(), s_udb.bak_db_file_nm.c_str()) != 0 ||
        kvf_fsync_dir(s_udb.dir_nm.c_str()) != 0) {
        PR_ERR("backup normal file to bak fails");
        return -1;
    }
    PR_DEBUG("backup normal file to bak success");
    return 0;
}

// Runs before every change: copies at most once a minute, else (re)arms the timer.
OPERATE_RET backup()
{
    TIME_S now = 0;
    uni_get_system_time(&now, nullptr);
    if (now - s_udb.last_backup_tm < kBackupDelayS) {
        PR_DEBUG("curr:%u last:%u <= delay. start backup timer", now, s_udb.last_backup_tm);
        sys_start_timer(s_udb.backup_timer, kBackupTimerMs, TIMER_ONCE);
        return 0;
    }
    PR_DEBUG("curr:%u last:%u >= delay.start backup && stop backup timer", now, s_udb.last_backup_tm);
    sys_stop_timer(s_udb.backup_timer);
    const OPERATE_RET rc = backup_now();
    if (rc == 0) {
        s_udb.last_backup_tm = now;
    }
    return rc;
}

void backup_timer_cb(TIMER_ID, void* arg)
{
    auto* udb = static_cast<UDB_S*>(arg);
    PR_DEBUG("backup timer called. backup file -->>");
    MutexGuard guard(udb->lock);
    if (udb->inited.load()) {
        backup();
    }
    PR_DEBUG("backup timer called. backup file <<--");
}

// Copies the backup file over the database file. -3 no backup file (errno tells
// whether it is absent); -1 an I/O error.
OPERATE_RET restore()
{
    FILE* bak = kvf_open(s_udb.bak_db_file_nm.c_str(), "rb", nullptr);
    if (bak == nullptr) {
        PR_ERR("open back file fails %s", s_udb.bak_db_file_nm.c_str());
        return -3;
    }
    // The journal's record belongs to the file being replaced.
    OPERATE_RET rc = kvdb::journal_clear(s_udb.jnl_file);
    if (rc == 0) {
        rc = copy_file(bak, s_udb.db_file);
    }
    kvf_close(bak);
    if (rc != 0) {
        PR_ERR("write failed[%d]", rc);
        return -1;
    }
    PR_DEBUG("restore bak to normal file success");
    return 0;
}

// ---- open-time read ----

Load check_values()
{
    const DATA_HD_S& hd = s_udb.hd;
    std::vector<BYTE_T> buf;
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        const KV_MAG_REC_S& r = hd.mag_rec[i];
        if (r.valid == 0) {
            PR_TRACE("key [%s] is invalid, dont crc check", r.key);
            continue;
        }
        buf.resize(r.data_len);
        const INT_T n = read_at(s_udb.db_file, static_cast<long>(r.start_pos), buf.data(), r.data_len);
        if (n < 0) {
            return Load::IoError;
        }
        const UINT_T crc = kvdb::crc32_any(buf.data(), r.data_len);
        if (n != r.data_len || crc != r.crc32) {
            PR_ERR("key[%s] data crc32 check fails %u %u", r.key, crc, r.crc32);
            PR_ERR(" check db data crc failed need restore bak_db");
            return Load::Damaged;
        }
    }
    return Load::Ok;
}

Load read_v2()
{
    const long size = kvf_size(s_udb.db_file);
    if (size < 0) {
        return Load::IoError;
    }
    const INT_T n = read_at(s_udb.db_file, 0, &s_udb.hd, KV_DB_HD_SIZE);
    if (n < 0) {
        return Load::IoError;
    }
    if (n != static_cast<INT_T>(KV_DB_HD_SIZE)) {
        PR_ERR("fread error %d %u", n, KV_DB_HD_SIZE);
        return Load::Damaged;
    }
    if (!kvdb::hd_bounded(s_udb.hd, KV_DB_HD_SIZE, KV_MAG_REC_MAX, size)) {
        PR_ERR("__check_hd_valid error");
        return Load::Damaged;
    }
    const UINT_T crc = kvdb::hd_crc(s_udb.hd);
    if (crc != s_udb.hd.crc32) {
        PR_ERR("crc %u %u not equal", crc, s_udb.hd.crc32);
        PR_ERR("crc32 check fails");
        PR_ERR("__check_hd_valid error");
        return Load::Damaged;
    }
    return check_values();
}

// Migrates an older file into a new one that replaces it in one rename.
Load migrate()
{
    const long size = kvf_size(s_udb.db_file);
    if (size < 0) {
        return Load::IoError;
    }
    if (size > kMaxFileSize) {
        PR_ERR("file too large to upgrade %ld", size);
        return Load::Damaged;
    }
    std::vector<BYTE_T> img(static_cast<size_t>(size));
    const INT_T n = read_at(s_udb.db_file, 0, img.data(), static_cast<UINT_T>(size));
    if (n != size) {
        PR_ERR("fread error");
        return n < 0 ? Load::IoError : Load::Damaged;
    }
    auto hd = std::make_unique<DATA_HD_S>();
    const OPERATE_RET rc = kvdb::migrate_image(img, *hd, s_udb.encrypt_key.data());
    if (rc != 0) {
        PR_ERR("__upgrade_from_V1_to_V2 error %d", rc);
        return Load::Damaged;
    }
    if (kvdb::journal_clear(s_udb.jnl_file) != 0 ||
        !write_file_atomic(s_udb.db_tmp_nm, s_udb.db_file_nm, img.data(), static_cast<UINT_T>(img.size()))) {
        PR_ERR("__write_data_hd error");
        return Load::IoError;
    }
    close_file(s_udb.db_file);
    s_udb.db_file = kvf_open(s_udb.db_file_nm.c_str(), "rb+", nullptr);
    return s_udb.db_file == nullptr ? Load::IoError : Load::Ok;
}

Load read_and_check()
{
    PR_DEBUG("read from normal file");
    for (int round = 0; round < 2; ++round) {
        DATA_HD_FIXED_S fixed{};
        const INT_T n = read_at(s_udb.db_file, 0, &fixed, KV_DB_HD_FIXED);
        if (n < 0) {
            return Load::IoError;
        }
        if (n != static_cast<INT_T>(KV_DB_HD_FIXED)) {
            PR_ERR("fread error %d", n);
            return Load::Damaged;
        }
        if (fixed.version > KV_DB_VERSION) {
            PR_ERR("undefined version %x", fixed.version);
            return Load::Damaged;
        }
        if (fixed.version == KV_DB_VERSION && fixed.data_hd_size == KV_DB_HD_SIZE) {
            PR_DEBUG("curr db is V2. No need to upgrade");
            const Load l = read_v2();
            if (l == Load::Ok) {
                PR_DEBUG("read from normal file success");
            }
            return l;
        }
        if (fixed.version != 0 && fixed.data_hd_size == KV_DB_HD_SIZE_V0) {
            PR_ERR("header of 2048 bytes marked V%u", fixed.version);
            return Load::Damaged;
        }
        if (round == 1) {
            break;
        }
        const Load l = migrate();
        if (l != Load::Ok) {
            return l;
        }
    }
    return Load::Damaged;
}

// The open table once the files are settled: database present or not, backup present or not.
OPERATE_RET load_store(bool db_present, bool bak_present)
{
    if (!db_present && !bak_present) {
        PR_DEBUG("both file not exist %s", s_udb.db_file_nm.c_str());
        return write_new_hd() == 0 ? 0 : -5;
    }
    Load l = Load::Damaged;
    if (db_present) {
        PR_DEBUG(bak_present ? "both file exist" : "normal file exist. bak file not exist");
        if (kvdb::journal_replay(s_udb.jnl_file, s_udb.db_file) != 0) {
            return -3;
        }
        l = read_and_check();
    } else {
        PR_DEBUG("bak file eixst BUT normal file not exist");
    }
    if (l == Load::Damaged && bak_present) {
        PR_NOTICE("restore from bak file");
        const OPERATE_RET rc = restore();
        if (rc != 0) {
            PR_ERR("__user_data_restore error:%d", rc);
            return -3;
        }
        PR_DEBUG("restore file success");
        l = read_and_check();
    }
    if (l == Load::IoError) {
        PR_ERR("store file can't be read");
        return -3;
    }
    if (l == Load::Damaged) {
        PR_ERR("__rd_hd_and_check error, store starts empty");
        return write_new_hd() == 0 ? 0 : -5;
    }
    s_udb.consistent = true;
    return 0;
}

// After a change could not be undone: the file is read again as at open.
void reload()
{
    PR_ERR("change could not be undone, reload the store");
    s_udb.consistent = false;
    FILE* bak = kvf_open(s_udb.bak_db_file_nm.c_str(), "rb", nullptr);
    const bool bak_present = bak != nullptr;
    kvf_close(bak);
    if (load_store(true, bak_present) != 0) {
        PR_ERR("reload fails");
    }
}

// Puts the file back to the in-memory header (already restored by the caller)
// after a change that failed part way.
void undo(UINT_T rec_cnt, HdId before, HdId attempted, UINT_T data_off, const BYTE_T* data, UINT_T len)
{
    if (commit(rec_cnt, before, attempted, data_off, data, len) != 0) {
        reload();
    }
}

// ---- open steps ----

OPERATE_RET probe(const std::string& path, const char* mode, FILE** out, bool* present)
{
    INT_T err = 0;
    FILE* f = kvf_open(path.c_str(), mode, &err);
    *present = f != nullptr;
    if (f == nullptr && err != ENOENT) {
        PR_ERR("open file fails %s errno %d", path.c_str(), err);
        return -3;
    }
    if (out != nullptr) {
        *out = f;
    } else {
        kvf_close(f);
    }
    return 0;
}

OPERATE_RET store_key(const BYTE_T* key)
{
    s_udb.encrypt_key = {key[0], key[1], key[2],  key[3],  key[4],  key[5],  key[6],  key[7],
                         key[8], key[9], key[10], key[11], key[12], key[13], key[14], key[15]};
    const auto file = key_file_form(key);
    if (!write_file_atomic(s_udb.key_tmp_nm, s_udb.db_keyfile_nm, file.data(), KV_DB_KEY_LEN)) {
        PR_ERR("get enc key failed");
        return -3;
    }
    return 0;
}

OPERATE_RET new_random_key()
{
    std::array<BYTE_T, KV_DB_KEY_LEN> key{};
    if (plat_random_bytes(key.data(), key.size()) != 0) {
        PR_ERR("get enc key failed");
        return -3;
    }
    return store_key(key.data());
}

// An existing key file is always used. Without one, an existing store gets the
// caller's key and a new store a random one. *fresh: the key file is unreadable.
OPERATE_RET choose_key(bool store_present, const std::array<BYTE_T, KV_DB_KEY_LEN>& caller_key, bool* fresh)
{
    *fresh = false;
    INT_T err = 0;
    FILE* f = kvf_open(s_udb.db_keyfile_nm.c_str(), "rb", &err);
    if (f == nullptr) {
        if (err != ENOENT) {
            PR_ERR("file open failed [%s]", s_udb.db_keyfile_nm.c_str());
            return -3;
        }
        return store_present ? store_key(caller_key.data()) : new_random_key();
    }
    std::array<BYTE_T, KV_DB_KEY_LEN> file{};
    const INT_T n = kvf_read(f, file.data(), KV_DB_KEY_LEN);
    kvf_close(f);
    if (n < 0) {
        PR_ERR("file read failed [%s]", s_udb.db_keyfile_nm.c_str());
        return -3;
    }
    if (n != static_cast<INT_T>(KV_DB_KEY_LEN)) {
        PR_ERR("read db enc key fails: store key lost, the store starts anew");
        *fresh = true;
        return new_random_key();
    }
    s_udb.encrypt_key = key_file_form(file.data());
    return 0;
}

void release_state()
{
    if (s_udb.timer_added) {
        sys_delete_timer(s_udb.backup_timer);
        s_udb.timer_added = false;
    }
    close_file(s_udb.db_file);
    close_file(s_udb.jnl_file);
    s_udb.encrypt_key.fill(0);
}

void make_names(const std::string& dir)
{
    const std::string host = plat_device_path(dir);
    s_udb.dir_nm = host.empty() ? "." : host;
    s_udb.db_file_nm = host + KV_DB_FILE_NAME;
    s_udb.bak_db_file_nm = host + KV_DB_BAK_FILE_NAME;
    s_udb.bak_tmp_nm = s_udb.bak_db_file_nm + ".tmp";
    s_udb.db_tmp_nm = s_udb.db_file_nm + ".tmp";
    s_udb.jnl_nm = s_udb.db_file_nm + "_jnl";
    s_udb.db_keyfile_nm = host + KV_DB_KEY_FILE_NAME;
    s_udb.key_tmp_nm = s_udb.db_keyfile_nm + ".tmp";
}

OPERATE_RET open_files(const std::array<BYTE_T, KV_DB_KEY_LEN>& caller_key)
{
    bool db_present = false;
    bool bak_present = false;
    if (probe(s_udb.db_file_nm, "rb+", &s_udb.db_file, &db_present) != 0 ||
        probe(s_udb.bak_db_file_nm, "rb+", nullptr, &bak_present) != 0) {
        PR_ERR("open file fails");
        return -3;
    }
    bool fresh = false;
    OPERATE_RET rc = choose_key(db_present || bak_present, caller_key, &fresh);
    if (rc != 0) {
        return rc;
    }
    // Left behind by a crash during a backup or a replacement.
    remove_if_present(s_udb.bak_tmp_nm);
    remove_if_present(s_udb.db_tmp_nm);
    remove_if_present(s_udb.key_tmp_nm);
    if (fresh) {
        close_file(s_udb.db_file);
        if (!remove_if_present(s_udb.bak_db_file_nm)) {
            return -3;
        }
        db_present = bak_present = false;
    }
    bool jnl_present = false;
    if (probe(s_udb.jnl_nm, "rb+", &s_udb.jnl_file, &jnl_present) != 0) {
        return -3;
    }
    if (!jnl_present) {
        s_udb.jnl_file = kvf_open(s_udb.jnl_nm.c_str(), "wb+", nullptr);
        if (s_udb.jnl_file == nullptr || kvf_fsync_dir(s_udb.dir_nm.c_str()) != 0) {
            PR_ERR("open file fails %s", s_udb.jnl_nm.c_str());
            return -3;
        }
    }
    if (!db_present) {
        s_udb.db_file = kvf_open(s_udb.db_file_nm.c_str(), "wb+", nullptr);
        if (s_udb.db_file == nullptr || kvf_fsync_dir(s_udb.dir_nm.c_str()) != 0) {
            PR_ERR("open file fails");
            return -3;
        }
    }
    kvdb::hd_make_new(s_udb.hd);
    PR_DEBUG("size in: %u and final: %u And mag_rec_max: %u", KV_DB_HD_SIZE, KV_DB_HD_SIZE, KV_MAG_REC_MAX);
    rc = load_store(db_present, bak_present);
    if (rc != 0) {
        PR_ERR("__rd_hd_and_check error:%d", rc);
    }
    return rc;
}

// Logs the paths, the header fields and one line per descriptor in use.
void show_status()
{
    const DATA_HD_S& hd = s_udb.hd;
    PR_DEBUG("file path:%s", s_udb.db_file_nm.c_str());
    PR_DEBUG("bak file path:%s", s_udb.bak_db_file_nm.c_str());
    PR_DEBUG("crc32:%u", hd.crc32);
    PR_DEBUG("version:%u", hd.version);
    PR_DEBUG("wr_count:%u", hd.wr_count);
    PR_DEBUG("data_hd_size:%u", hd.data_hd_size);
    PR_DEBUG("magic:0x%X", hd.magic);
    PR_DEBUG("mag_rec_max:%u", hd.mag_rec_max);
    PR_DEBUG("mag_rec_cnt:%u", hd.mag_rec_cnt);
    PR_DEBUG("index\t\t valid\t\t key\t\t size\t\t start\t\t datalen\t\t crc32");
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        const KV_MAG_REC_S& r = hd.mag_rec[i];
        PR_DEBUG("%u\t\t %u\t\t %s\t\t %u\t\t 0x%X\t\t %u\t\t %u", i, r.valid, r.key, r.first_alloc_size,
                 r.start_pos, r.data_len, r.crc32);
    }
}

// Runs op under the store lock when the store is open; else logs and returns closed_rc.
template <typename Op> OPERATE_RET with_store(OPERATE_RET closed_rc, Op op)
{
    if (!s_udb.inited.load()) {
        PR_ERR("not inited");
        return closed_rc;
    }
    MutexGuard guard(s_udb.lock);
    if (!s_udb.inited.load()) {
        PR_ERR("not inited");
        return closed_rc;
    }
    return op();
}

OPERATE_RET read_record(INT_T idx, BYTE_T** value, UINT_T* p_len)
{
    const KV_MAG_REC_S& r = s_udb.hd.mag_rec[idx];
    auto* buf = static_cast<BYTE_T*>(Malloc(r.data_len + 1u));
    if (buf == nullptr) {
        return -4;
    }
    const INT_T n = read_at(s_udb.db_file, static_cast<long>(r.start_pos), buf, r.data_len);
    if (n != r.data_len) {
        PR_ERR("read data fails %d %u", n, r.data_len);
        Free(buf);
        return -5;
    }
    const UINT_T crc = kvdb::crc32_any(buf, r.data_len);
    if (crc != r.crc32) {
        PR_ERR("data crc32 check fails %u %u", crc, r.crc32);
        Free(buf);
        return -6;
    }
    OPERATE_RET rc = aes128_ecb_decode_raw(buf, r.data_len, buf, s_udb.encrypt_key.data());
    const INT_T plain = rc == OPRT_OK ? aes_get_actual_length(buf, r.data_len) : -1;
    if (plain < 0) {
        PR_ERR("aes128_ecb_decode fail. %d", rc);
        Free(buf);
        return rc != OPRT_OK ? rc : -6;
    }
    buf[r.data_len] = 0;
    buf[plain] = 0;
    PR_DEBUG("key:%s find value.Len:%d", r.key, plain);
    *value = buf;
    *p_len = static_cast<UINT_T>(plain);
    return 0;
}

// Clears `valid` on every marked descriptor and writes the header; undone on failure.
OPERATE_RET delete_marked(const std::bitset<KV_MAG_REC_MAX>& marked, BOOL_T fuzzy)
{
    DATA_HD_S& hd = s_udb.hd;
    DATA_HD_FIXED_S fixed{};
    std::memcpy(&fixed, &hd, KV_DB_HD_FIXED);
    const HdId before = kvdb::hd_id(hd);
    backup();
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        if (marked[i]) {
            if (fuzzy != FALSE) {
                PR_DEBUG("Delete key:%u %s", i, hd.mag_rec[i].key);
            } else {
                PR_DEBUG("Delete key:%s %u success", hd.mag_rec[i].key, i);
            }
            hd.mag_rec[i].valid = 0;
        }
    }
    seal_hd();
    if (commit(hd.mag_rec_cnt, before, before, 0, nullptr, 0) == 0) {
        PR_DEBUG("Delete success");
        return 0;
    }
    PR_ERR("write header fails");
    PR_ERR("Delete FAIL");
    const HdId attempted = kvdb::hd_id(hd);
    std::memcpy(&hd, &fixed, KV_DB_HD_FIXED);
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        if (marked[i]) {
            hd.mag_rec[i].valid = 1;
        }
    }
    undo(hd.mag_rec_cnt, before, attempted, 0, nullptr, 0);
    return -2;
}

OPERATE_RET delete_op(const CHAR_T* key, BOOL_T fuzzy)
{
    PR_DEBUG("delete key:%s isFuzzy:%d", key, fuzzy);
    const DATA_HD_S& hd = s_udb.hd;
    std::bitset<KV_MAG_REC_MAX> marked;
    if (fuzzy == FALSE) {
        const INT_T idx = find_exact(key);
        if (idx >= 0) {
            PR_DEBUG("delete key find %d", idx);
            marked.set(static_cast<size_t>(idx));
        }
    } else {
        const size_t plen = std::strlen(key);
        PR_DEBUG("cnt:%u delete bit arr len:%u", hd.mag_rec_cnt, (hd.mag_rec_cnt + 31) / 32);
        for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
            if (prefix_match(hd.mag_rec[i], key, plen)) {
                PR_DEBUG("fuzzy del find %u %s", i, hd.mag_rec[i].key);
                marked.set(i);
            }
        }
    }
    if (marked.none()) {
        PR_DEBUG("key:%s not find", key);
        return 0;
    }
    return delete_marked(marked, fuzzy);
}

OPERATE_RET write_op(const CHAR_T* key, const BYTE_T* value, UINT_T len)
{
    BYTE_T* c = nullptr;
    UINT_T clen = 0;
    OPERATE_RET rc = aes128_ecb_encode(value, len, &c, &clen, s_udb.encrypt_key.data());
    if (rc != OPRT_OK) {
        PR_ERR("aes128_ecb_encode fail:%d", rc);
        return rc;
    }
    std::unique_ptr<BYTE_T, OPERATE_RET (*)(BYTE_T*)> cipher(c, aes_free_data);
    if (clen > 0xFFFFu) {
        PR_ERR("value too long: ciphertext %u bytes", clen);
        return -2;
    }
    PR_DEBUG("write key:%s And Value Len:%u", key, len);
    DATA_HD_S& hd = s_udb.hd;
    const INT_T e = find_exact(key);
    INT_T s = -1;
    if (e >= 0 && clen <= hd.mag_rec[e].first_alloc_size) {
        PR_DEBUG("%d key same AND size old %u >= new %u", e, hd.mag_rec[e].first_alloc_size, clen);
        s = e;
    } else {
        if (e >= 0) {
            PR_DEBUG("%d key same BUT size old %u < new %u need find new hd", e,
                     hd.mag_rec[e].first_alloc_size, clen);
        }
        for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
            if (hd.mag_rec[i].valid != 1 && hd.mag_rec[i].first_alloc_size >= clen) {
                PR_DEBUG("%u valid is false AND size old %u >= new %u", i, hd.mag_rec[i].first_alloc_size,
                         clen);
                s = static_cast<INT_T>(i);
                break;
            }
        }
    }
    const bool fresh_slot = s < 0;
    if (fresh_slot && hd.mag_rec_cnt >= hd.mag_rec_max) {
        PR_ERR("No Available Space %u %u!!", hd.mag_rec_cnt, hd.mag_rec_max);
        show_status();
        return -100;
    }
    // The old ciphertext of a value overwritten in place, to put it back on failure.
    std::vector<BYTE_T> old_data;
    if (s >= 0 && s == e) {
        old_data.resize(hd.mag_rec[e].data_len);
        if (read_at(s_udb.db_file, static_cast<long>(hd.mag_rec[e].start_pos), old_data.data(),
                    hd.mag_rec[e].data_len) != static_cast<INT_T>(old_data.size())) {
            PR_ERR("write kv %s fail!!", key);
            return -7;
        }
    }
    DATA_HD_FIXED_S fixed{};
    std::memcpy(&fixed, &hd, KV_DB_HD_FIXED);
    const HdId before = kvdb::hd_id(hd);
    if (fresh_slot) {
        s = static_cast<INT_T>(hd.mag_rec_cnt);
    }
    KV_MAG_REC_S& slot = hd.mag_rec[s];
    const KV_MAG_REC_S saved = slot;
    if (fresh_slot) {
        slot.first_alloc_size = kvdb::slot_size(clen);
        slot.start_pos =
            s == 0 ? hd.data_hd_size : hd.mag_rec[s - 1].start_pos + hd.mag_rec[s - 1].first_alloc_size;
        ++hd.mag_rec_cnt;
        PR_DEBUG("new space %d startpos:%u size:%u", s, slot.start_pos, slot.first_alloc_size);
    }
    backup();
    if (e >= 0) {
        hd.mag_rec[e].valid = 0;
    }
    // A new slot is written whole at its place, the ciphertext followed by zeros.
    if (fresh_slot) {
        PR_DEBUG("new space. seek to end and write zero");
    } else {
        PR_DEBUG("reuse available space %u", slot.start_pos);
    }
    std::vector<BYTE_T> data(fresh_slot ? slot.first_alloc_size : clen, 0);
    std::memcpy(data.data(), cipher.get(), clen);
    slot.valid = 1;
    std::memset(slot.key, 0, sizeof(slot.key));
    std::strncpy(slot.key, key, KV_DB_MAX_KEY_LEN);
    slot.data_len = static_cast<USHORT_T>(clen);
    slot.crc32 = kvdb::crc32_any(cipher.get(), clen);
    seal_hd();
    rc =
        commit(hd.mag_rec_cnt, before, before, slot.start_pos, data.data(), static_cast<UINT_T>(data.size()));
    if (rc == 0) {
        PR_DEBUG("write success");
        return 0;
    }
    PR_ERR("fwrite fails %d  retore from bak file", rc);
    const HdId attempted = kvdb::hd_id(hd);
    const UINT_T rec_cnt = hd.mag_rec_cnt;
    std::memcpy(&hd, &fixed, KV_DB_HD_FIXED);
    slot = saved;
    if (e >= 0 && e != s) {
        hd.mag_rec[e].valid = 1;
    }
    if (s == e) {
        undo(rec_cnt, before, attempted, slot.start_pos, old_data.data(),
             static_cast<UINT_T>(old_data.size()));
    } else {
        undo(rec_cnt, before, attempted, 0, nullptr, 0);
    }
    PR_ERR("write kv %s fail!!", key);
    return -7;
}

} // namespace

OPERATE_RET simplekv_init(const CHAR_T* dir, const BYTE_T* key, UINT_T key_len)
{
    if (s_udb.inited.load()) {
        PR_DEBUG("has inited");
        return 0;
    }
    if (key == nullptr || key_len != KV_DB_KEY_LEN) {
        PR_ERR("encrypt_key_len:%u or key is invalid.", key_len);
        return -8;
    }
    std::array<BYTE_T, KV_DB_KEY_LEN> caller_key{};
    // The caller's key is built into the firmware: a setting may replace it.
    if (!parse_hex_key(plat_setting(KV_DB_KEY_SETTING, to_hex(key, key_len)), caller_key)) {
        PR_ERR("encrypt_key_len:%u or key is invalid.", key_len);
        return -8;
    }
    const std::string d = plat_setting(KV_DB_DIR_SETTING, dir == nullptr ? "" : dir);
    if (d.empty() || d.size() > kDirMax) {
        PR_ERR("path %s invalid", d.c_str());
        return -1;
    }
    make_names(d);
    plat_mkdirs(d.c_str());
    s_udb.consistent = true;
    OPERATE_RET rc = open_files(caller_key);
    if (rc == 0) {
        s_udb.last_backup_tm = static_cast<TIME_S>(-160);
        rc = system_timer_init();
        if (rc == OPRT_OK && sys_add_timer(backup_timer_cb, &s_udb, &s_udb.backup_timer) == OPRT_OK) {
            s_udb.timer_added = true;
        } else {
            PR_ERR("sys_add_timer error:%d", rc);
            rc = -6;
        }
    }
    if (rc == 0) {
        const OPERATE_RET mrc = CreateMutexAndInit(&s_udb.lock);
        if (mrc != OPRT_OK) {
            PR_ERR("CreateMutexAndInit error:%d", mrc);
            rc = -7;
        }
    }
    if (rc != 0) {
        release_state();
        return rc;
    }
    s_udb.inited.store(true);
    PR_DEBUG("init from normal file success.");
    return 0;
}

OPERATE_RET simplekv_deinit(VOID_T)
{
    if (!s_udb.inited.load()) {
        PR_DEBUG("not inited");
        return 0;
    }
    // The timer's callback takes the lock: delete it first, outside the lock.
    if (s_udb.timer_added) {
        sys_delete_timer(s_udb.backup_timer);
        s_udb.timer_added = false;
    }
    {
        MutexGuard guard(s_udb.lock);
        s_udb.inited.store(false);
        release_state();
    }
    ReleaseMutex(s_udb.lock);
    s_udb.lock = nullptr;
    return 0;
}

OPERATE_RET simplekv_write(const CHAR_T* key, const BYTE_T* value, UINT_T len)
{
    if (key == nullptr || value == nullptr) {
        return -1;
    }
    if (!key_ok(key)) {
        return -2;
    }
    return with_store(-3, [&] { return write_op(key, value, len); });
}

OPERATE_RET simplekv_read(const CHAR_T* key, BYTE_T** value, UINT_T* p_len)
{
    if (key == nullptr || value == nullptr || p_len == nullptr) {
        return -1;
    }
    if (!key_ok(key)) {
        return -2;
    }
    return with_store(-2, [&]() -> OPERATE_RET {
        const INT_T idx = find_exact(key);
        if (idx < 0) {
            PR_DEBUG("no key find");
            return -3;
        }
        return read_record(idx, value, p_len);
    });
}

OPERATE_RET simplekv_fuzz_read(const CHAR_T* prefix, UINT_T* index, BYTE_T** value, UINT_T* p_len)
{
    if (prefix == nullptr || index == nullptr || value == nullptr || p_len == nullptr) {
        return -1;
    }
    if (!key_ok(prefix)) {
        return -2;
    }
    return with_store(-2, [&]() -> OPERATE_RET {
        const INT_T idx = find_prefix(prefix, *index);
        PR_DEBUG("Fuzzy Find %s %d and skipIdx:%u", prefix, idx, *index);
        if (idx < 0) {
            return -3;
        }
        const OPERATE_RET rc = read_record(idx, value, p_len);
        if (rc == 0) {
            ++*index;
        }
        return rc;
    });
}

OPERATE_RET simplekv_delete(const CHAR_T* key)
{
    if (key == nullptr || !key_ok(key)) {
        return -1;
    }
    return with_store(-2, [&] { return delete_op(key, FALSE); });
}

OPERATE_RET simplekv_fuzz_delete(const CHAR_T* prefix)
{
    if (prefix == nullptr || !key_ok(prefix)) {
        return -1;
    }
    return with_store(-2, [&] { return delete_op(prefix, TRUE); });
}

OPERATE_RET simplekv_free_data(BYTE_T* data)
{
    if (data == nullptr) {
        return -1;
    }
    Free(data);
    return 0;
}

OPERATE_RET simplekv_format(VOID_T)
{
    return with_store(-1, []() -> OPERATE_RET {
        PR_DEBUG("format");
        DATA_HD_S& hd = s_udb.hd;
        DATA_HD_FIXED_S fixed{};
        std::memcpy(&fixed, &hd, KV_DB_HD_FIXED);
        const HdId before = kvdb::hd_id(hd);
        const UINT_T rec_cnt = hd.mag_rec_cnt;
        backup();
        hd.magic = KV_DB_MAGIC;
        hd.version = KV_DB_VERSION;
        hd.mag_rec_cnt = 0;
        hd.wr_count = 0;
        seal_hd();
        if (commit(rec_cnt, before, before, 0, nullptr, 0) == 0) {
            PR_DEBUG("format success");
            return 0;
        }
        PR_ERR("format fail %d", -2);
        const HdId attempted = kvdb::hd_id(hd);
        std::memcpy(&hd, &fixed, KV_DB_HD_FIXED);
        undo(rec_cnt, before, attempted, 0, nullptr, 0);
        return -2;
    });
}

OPERATE_RET simplekv_factory(VOID_T)
{
    if (!s_udb.inited.load()) {
        PR_ERR("not inited");
        return -1;
    }
    OPERATE_RET rc = 0;
    {
        MutexGuard guard(s_udb.lock);
        s_udb.inited.store(false);
        close_file(s_udb.db_file);
        close_file(s_udb.jnl_file);
        if (!remove_if_present(s_udb.bak_db_file_nm)) {
            rc = -1;
        } else if (!remove_if_present(s_udb.db_file_nm)) {
            rc = -1;
        } else {
            remove_if_present(s_udb.jnl_nm);
        }
    }
    // Closed for good: the timer goes first (its callback may wait on the lock).
    release_state();
    ReleaseMutex(s_udb.lock);
    s_udb.lock = nullptr;
    return rc;
}

OPERATE_RET simplekv_show_status(VOID_T)
{
    return with_store(-1, [] {
        show_status();
        return 0;
    });
}
