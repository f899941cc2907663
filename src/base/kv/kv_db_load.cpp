// Opening the key-value database: the files are found or made, a pending
// journal record is finished, the header and every value are checked, an
// older file is migrated, and a damaged one is restored from the backup.
#include "base/fileio/file_io.h"
#include "base/kv/kv_db_internal.h"
#include "base/kv/kv_db_journal.h"
#include "base/kv/kv_db_migrate.h"
#include "base/log/log.h"
#include "platform/device_path.h"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

using kvdb::close_file;
using kvdb::read_at;
using kvdb::remove_if_present;
using kvdb::restore;
using kvdb::s_udb;
using kvdb::seal_hd;
using kvdb::write_file_atomic;

namespace
{

// Larger than any store the format can describe (512 slots of at most 65604 bytes).
constexpr long kMaxFileSize = 64L * 1024 * 1024;

// Damaged lets the caller fall back to the backup or start empty; IoError fails the open and
// leaves the files as they are.
enum class Load { Ok, Damaged, IoError };

// A whole new header, written without the journal (whose record is spent first).
OPERATE_RET write_new_hd()
{
    PR_DEBUG("init NEW normal file");
    kvdb::hd_make_new(s_udb.hd);
    seal_hd();
    // Clearing the journal first keeps a later replay at open from putting an old record over this
    // header; consistent is set only once the header is synced.
    if (kvdb::journal_clear(s_udb.jnl_file) != 0 || fio_seek(s_udb.db_file, 0, SEEK_SET) != 0 ||
        fio_write(s_udb.db_file, &s_udb.hd, KV_DB_HD_SIZE) != KV_DB_HD_SIZE ||
        fio_fsync(s_udb.db_file) != 0) {
        PR_ERR("__write_data_hd error:%d", -2);
        return -2;
    }
    s_udb.consistent = true;
    return 0;
}

Load check_values()
{
    const DATA_HD_S& hd = s_udb.hd;
    std::vector<BYTE_T> buf;
    // Only mag_rec_cnt descriptors are used; those with valid 0 are skipped and any other valid
    // value is checked, with one buffer resized and reused for each value.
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
        // A short read counts as damage, as a CRC mismatch does, so one bad value sends the whole
        // open to the backup.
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
    // The file size lets hd_bounded reject descriptors that point past the end before the header
    // CRC is checked or any value is read.
    const long size = fio_size(s_udb.db_file);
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
    const long size = fio_size(s_udb.db_file);
    if (size < 0) {
        return Load::IoError;
    }
    // The whole file is read into memory, so a size above any valid store is treated as damage and
    // not read.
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
    // The journal is cleared before the file is replaced, so a record meant for the old layout is
    // never replayed onto the migrated file.
    if (kvdb::journal_clear(s_udb.jnl_file) != 0 ||
        !write_file_atomic(s_udb.db_file_nm, img.data(), static_cast<UINT_T>(img.size()))) {
        PR_ERR("__write_data_hd error");
        return Load::IoError;
    }
    // The handle opened earlier still refers to the file that the rename replaced, so it is closed
    // and the new file opened.
    close_file(s_udb.db_file);
    s_udb.db_file = fio_open(s_udb.db_file_nm.c_str(), "rb+", nullptr);
    return s_udb.db_file == nullptr ? Load::IoError : Load::Ok;
}

Load read_and_check()
{
    PR_DEBUG("read from normal file");
    // At most two rounds: round 0 may migrate once, and round 1 must then find a version-2 header.
    // A version-1 file migrates in round 0 and is read by read_v2 in round 1; an old header still
    // seen in round 1 makes the file Damaged.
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
        // A version newer than this code knows is damage, not something to migrate.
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
        // A nonzero version with the small header size matches no layout; every other case goes to
        // migrate, and migrate_image turns a layout it can't read into Damaged.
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
        return write_new_hd() == 0 ? 0 : KV_INIT_HEADER_FAILED;
    }
    // Starting as Damaged sends a missing database with a backup present into the restore branch
    // below.
    Load l = Load::Damaged;
    if (db_present) {
        PR_DEBUG(bak_present ? "both file exist" : "normal file exist. bak file not exist");
        // A pending journal record is finished before the header is read, so the checks see the
        // completed write.
        if (kvdb::journal_replay(s_udb.jnl_file, s_udb.db_file) != 0) {
            return KV_INIT_FILE_ERROR;
        }
        l = read_and_check();
    } else {
        PR_DEBUG("bak file eixst BUT normal file not exist");
    }
    // Only damage falls back to the backup; an IoError skips the restore and fails the open.
    if (l == Load::Damaged && bak_present) {
        PR_NOTICE("restore from bak file");
        const OPERATE_RET rc = restore();
        if (rc != 0) {
            PR_ERR("__user_data_restore error:%d", rc);
            return KV_INIT_FILE_ERROR;
        }
        PR_DEBUG("restore file success");
        l = read_and_check();
    }
    if (l == Load::IoError) {
        PR_ERR("store file can't be read");
        return KV_INIT_FILE_ERROR;
    }
    // Damage with no usable backup gives up the data: a new header is written and the store starts
    // empty instead of failing.
    if (l == Load::Damaged) {
        PR_ERR("__rd_hd_and_check error, store starts empty");
        return write_new_hd() == 0 ? 0 : KV_INIT_HEADER_FAILED;
    }
    s_udb.consistent = true;
    return 0;
}

OPERATE_RET probe(const std::string& path, const char* mode, FILE** out, bool* present)
{
    INT_T err = 0;
    // ENOENT means absence, not an error, and *present tells the caller which case it was; with
    // out null the probe only tests existence and closes the file.
    FILE* f = fio_open(path.c_str(), mode, &err);
    *present = f != nullptr;
    if (f == nullptr && err != ENOENT) {
        PR_ERR("open file fails %s errno %d", path.c_str(), err);
        return KV_INIT_FILE_ERROR;
    }
    if (out != nullptr) {
        *out = f;
    } else {
        fio_close(f);
    }
    return 0;
}

} // namespace

namespace kvdb
{

void make_names(const std::string& dir)
{
    const std::string host = plat_device_path(dir);
    // dir_nm, used for directory fsyncs and by the pair files, becomes "." for an empty prefix,
    // while the file names below take the prefix as it is.
    s_udb.dir_nm = host.empty() ? "." : host;
    s_udb.db_file_nm = host + KV_DB_FILE_NAME;
    s_udb.bak_db_file_nm = host + KV_DB_BAK_FILE_NAME;
    // The temporary and journal names are built from the file names, so they share their
    // directory.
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
    // Both files are probed before the key is chosen, because choose_key needs to know whether any
    // store exists.
    if (probe(s_udb.db_file_nm, "rb+", &s_udb.db_file, &db_present) != 0 ||
        probe(s_udb.bak_db_file_nm, "rb+", nullptr, &bak_present) != 0) {
        PR_ERR("open file fails");
        return KV_INIT_FILE_ERROR;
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
    // Key lost: the database handle is closed and the backup removed, and with db_present false
    // the database is reopened below with "wb+", which truncates it, so nothing encrypted under
    // the old key remains.
    if (fresh) {
        close_file(s_udb.db_file);
        if (!remove_if_present(s_udb.bak_db_file_nm)) {
            return KV_INIT_FILE_ERROR;
        }
        db_present = bak_present = false;
    }
    bool jnl_present = false;
    if (probe(s_udb.jnl_nm, "rb+", &s_udb.jnl_file, &jnl_present) != 0) {
        return KV_INIT_FILE_ERROR;
    }
    if (!jnl_present) {
        // A newly made journal's directory entry is made durable by a directory fsync before the
        // open goes on.
        s_udb.jnl_file = fio_open(s_udb.jnl_nm.c_str(), "wb+", nullptr);
        if (s_udb.jnl_file == nullptr || fio_fsync_dir(s_udb.dir_nm.c_str()) != 0) {
            PR_ERR("open file fails %s", s_udb.jnl_nm.c_str());
            return KV_INIT_FILE_ERROR;
        }
    }
    if (!db_present) {
        s_udb.db_file = fio_open(s_udb.db_file_nm.c_str(), "wb+", nullptr);
        if (s_udb.db_file == nullptr || fio_fsync_dir(s_udb.dir_nm.c_str()) != 0) {
            PR_ERR("open file fails");
            return KV_INIT_FILE_ERROR;
        }
    }
    // s_udb.hd starts as a new header, so it holds defaults even if load_store fails before
    // reading one.
    kvdb::hd_make_new(s_udb.hd);
    PR_DEBUG("size in: %u and final: %u And mag_rec_max: %u", KV_DB_HD_SIZE, KV_DB_HD_SIZE, KV_MAG_REC_MAX);
    rc = load_store(db_present, bak_present);
    if (rc != 0) {
        PR_ERR("__rd_hd_and_check error:%d", rc);
    }
    return rc;
}

void reload()
{
    // The store stays inconsistent unless load_store succeeds; a failed reload is only logged.
    PR_ERR("change could not be undone, reload the store");
    s_udb.consistent = false;
    FILE* bak = fio_open(s_udb.bak_db_file_nm.c_str(), "rb", nullptr);
    const bool bak_present = bak != nullptr;
    fio_close(bak);
    // The database is treated as present, so the journal is replayed and the file rechecked, with
    // the backup as a fallback.
    if (load_store(true, bak_present) != 0) {
        PR_ERR("reload fails");
    }
}

} // namespace kvdb
