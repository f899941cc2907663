// The backup file "ravu_user.db_bak": a byte copy of the database file made
// at most once a minute before a change, and copied back when the database
// file is damaged.
#include "base/fileio/file_io.h"
#include "base/kv/kv_db_internal.h"
#include "base/kv/kv_db_journal.h"
#include "base/log/log.h"
#include "base/sys/sync_prims.h"
#include "base/time/uni_time.h"
#include "base/timer/sys_timer.h"

#include <array>

using kvdb::s_udb;

namespace
{

constexpr TIME_S kBackupDelayS = 60;
constexpr TIME_MS kBackupTimerMs = 120000;
constexpr UINT_T kCopyPiece = 1024;

// Copies the whole of from into to, both from their start, in 1024-byte pieces.
OPERATE_RET copy_bytes(FILE* from, FILE* to)
{
    if (fio_seek(from, 0, SEEK_SET) != 0 || fio_seek(to, 0, SEEK_SET) != 0) {
        return -1;
    }
    std::array<BYTE_T, kCopyPiece> buf{};
    for (;;) {
        const INT_T n = fio_read(from, buf.data(), kCopyPiece);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return 0;
        }
        if (fio_write(to, buf.data(), static_cast<UINT_T>(n)) != static_cast<UINT_T>(n)) {
            PR_ERR("fwrite failed [%d]", n);
            return -1;
        }
    }
}

// Byte copy of the database file as the backup file. The copy goes to a
// temporary file that is synced and renamed over the backup, so a cut part
// way leaves the previous backup whole, never a torn one that a restore would
// take for the store.
OPERATE_RET backup_now()
{
    if (!s_udb.consistent) {
        PR_ERR("store file not consistent, no backup");
        return -1;
    }
    const bool done = kvdb::fill_file_atomic(
        s_udb.bak_db_file_nm, [](FILE* f, void*) -> INT_T { return copy_bytes(s_udb.db_file, f); }, nullptr);
    if (!done) {
        PR_ERR("backup normal file to bak fails");
        return -1;
    }
    PR_DEBUG("backup normal file to bak success");
    return 0;
}

} // namespace

namespace kvdb
{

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

OPERATE_RET restore()
{
    FILE* bak = fio_open(s_udb.bak_db_file_nm.c_str(), "rb", nullptr);
    if (bak == nullptr) {
        PR_ERR("open back file fails %s", s_udb.bak_db_file_nm.c_str());
        return -3;
    }
    // The journal's record belongs to the file being replaced.
    OPERATE_RET rc = kvdb::journal_clear(s_udb.jnl_file);
    if (rc == 0) {
        rc = copy_bytes(bak, s_udb.db_file);
    }
    if (rc == 0) {
        rc = fio_fsync(s_udb.db_file);
    }
    fio_close(bak);
    if (rc != 0) {
        PR_ERR("write failed[%d]", rc);
        return -1;
    }
    PR_DEBUG("restore bak to normal file success");
    return 0;
}

} // namespace kvdb
