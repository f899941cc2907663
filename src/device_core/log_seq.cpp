/*
 * Keeps a ring of up to ten steps for each sequence, guarded by a mutex: ordinary steps are
 * appended, an error step is stored and freezes the ring, and a frozen ring renders as an upload
 * text of at most 241 characters. Only reset_log_seq unfreezes a ring. The error step is written
 * at db_index without advancing it, so it renders last. Identical repeated errors are counted
 * before the callback runs outside the lock.
 */
#include "device_core/log_seq.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/sys/sync_prims.h"
#include "base/time/uni_time.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

// Step number and type both set to 255 mark lse_mag.last_data as holding no error yet.
constexpr BYTE_T kNone = 255;

BOOL_T is_none(const LS_DATA_S& d)
{
    return d.seq_num == kNone && d.ldt == kNone;
}

// Appends to a fixed text, cutting at its end; false when formatting failed.
class Text
{
public:
    Text(CHAR_T* buf, size_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }

    bool add(const CHAR_T* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // Once only the terminator's byte is left, further parts are dropped but reported as
        // success, so an overlong text is cut rather than failed.
        if (pos_ + 1 >= size_) {
            return true; // full: the rest is cut
        }
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(buf_ + pos_, size_ - pos_, fmt, ap);
        va_end(ap);
        if (n < 0) {
            return false;
        }
        // vsnprintf returns the untruncated length, so pos_ is capped at the terminator: with size
        // 242 and pos_ 238, adding six characters stores three and leaves pos_ at 241.
        pos_ = std::min(size_ - 1, pos_ + static_cast<size_t>(n));
        return true;
    }

private:
    CHAR_T* buf_;
    size_t size_;
    size_t pos_ = 0;
};

bool add_time(Text& t, TIME_T time)
{
    POSIX_TM_S tm{};
    uni_gmtime_r(&time, &tm);
    // Shows month, day and time in UTC, without a year.
    return t.add("%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool add_entry(Text& t, const LS_DATA_S& d)
{
    switch (d.ldt) {
    case LDT_NULL:
        return t.add("%d", d.seq_num);
    case LDT_DEC:
        return t.add("%d:%d", d.seq_num, d.data.dec_data);
    case LDT_HEX:
        return t.add("%d:0x%x", d.seq_num, d.data.hex_data);
    case LDT_TIMESTAMP:
        return t.add("%d:", d.seq_num) && add_time(t, d.data.tm_data);
    case LDT_STRING: {
        // Only the first 16 bytes of str_data are taken, and the zeroed 17th byte ends them even
        // when they hold no NUL.
        CHAR_T s[LOG_SEQ_STR_LEN + 1] = {};
        memcpy(s, d.data.str_data, LOG_SEQ_STR_LEN);
        return t.add("%d:%s", d.seq_num, s);
    }
    default:
        return t.add("%d", d.seq_num);
    }
}

BOOL_T name_ok(const CHAR_T* name)
{
    // Fifteen characters plus the NUL fill name[16], which keeps the later strcpy calls inside the
    // field.
    return strlen(name) <= LOG_SEQ_NAME_LEN;
}

} // namespace

OPERATE_RET create_log_seq(const CHAR_T* name, LOG_SEQ_ERROR_PROC_CB lsep_cb, LOG_SEQ_S** out)
{
    if (name == nullptr || lsep_cb == nullptr || out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (!name_ok(name)) {
        PR_ERR("strlen(ls_name):%d is too long,the max len is %d", static_cast<INT_T>(strlen(name)),
               LOG_SEQ_NAME_LEN);
        return OPRT_INVALID_PARM;
    }
    auto* ls = static_cast<LOG_SEQ_S*>(Malloc(sizeof(LOG_SEQ_S)));
    if (ls == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(ls, 0, sizeof(*ls));
    const OPERATE_RET rc = CreateMutexAndInit(&ls->mutex);
    if (rc != OPRT_OK) {
        Free(ls);
        return rc;
    }
    strcpy(ls->name, name);
    ls->lsep_cb = lsep_cb;
    // The none marker makes the first error start its repeat count at 0.
    ls->lse_mag.last_data.seq_num = kNone;
    ls->lse_mag.last_data.ldt = kNone;
    *out = ls;
    return OPRT_OK;
}

OPERATE_RET free_log_seq(LOG_SEQ_S* ls)
{
    if (ls == nullptr) {
        return OPRT_INVALID_PARM;
    }
    ReleaseMutex(ls->mutex);
    Free(ls);
    return OPRT_OK;
}

OPERATE_RET change_log_seq_name(LOG_SEQ_S* ls, const CHAR_T* name)
{
    if (ls == nullptr || name == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (!name_ok(name)) {
        PR_ERR("%s is too long", name);
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(ls->mutex);
    memset(ls->name, 0, sizeof(ls->name));
    strcpy(ls->name, name);
    return OPRT_OK;
}

OPERATE_RET reset_log_seq(LOG_SEQ_S* ls)
{
    if (ls == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(ls->mutex);
    ls->timestamp = 0;
    ls->ls_status = LS_STAT_EMPTY;
    ls->db_index = 0;
    ls->db_count = 0;
    return OPRT_OK;
}

OPERATE_RET insert_log_seq(LOG_SEQ_S* ls, const LS_DATA_S* entry)
{
    if (ls == nullptr || entry == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(ls->mutex);
    if (ls->db_count > 0) {
        // The newest ordinary entry sits one slot before db_index: with db_index 0 that is slot 9.
        LS_DATA_S& newest = ls->data_buf[(ls->db_index + LOG_SEQ_DATA_NUM - 1) % LOG_SEQ_DATA_NUM];
        if (newest.seq_num == entry->seq_num && newest.ldt == entry->ldt) {
            newest.data = entry->data;
            return OPRT_OK;
        }
    }
    // The frozen check comes after the replace path, so a frozen ring still updates its newest
    // step's value.
    if (ls->ls_status == LS_STAT_FROZEN) {
        return OPRT_LOG_SEQ_FROZEN;
    }
    ls->ls_status = LS_STAT_RECORDING;
    ls->data_buf[ls->db_index] = *entry;
    if (ls->db_count < LOG_SEQ_DATA_NUM) {
        ++ls->db_count;
    }
    // db_count stops at 10 while db_index wraps, so the oldest entry is overwritten once the ring
    // is full.
    ls->db_index = static_cast<BYTE_T>((ls->db_index + 1) % LOG_SEQ_DATA_NUM);
    return OPRT_OK;
}

OPERATE_RET insert_error_log_seq(LOG_SEQ_S* ls, const LS_DATA_S* entry)
{
    if (ls == nullptr || entry == nullptr) {
        return OPRT_INVALID_PARM;
    }
    TIME_T stamp = 0;
    BYTE_T repeat = 0;
    {
        MutexGuard guard(ls->mutex);
        if (ls->ls_status == LS_STAT_FROZEN) {
            return OPRT_LOG_SEQ_FROZEN;
        }
        ls->ls_status = LS_STAT_FROZEN;
        // db_index is not advanced, so the error entry is the one make_log_seq_string renders
        // last.
        ls->data_buf[ls->db_index] = *entry;
        if (ls->db_count < LOG_SEQ_DATA_NUM) {
            ++ls->db_count;
        }
        ls->timestamp = uni_time_get_posix();
        LOG_SEQ_ERR_MAG_S& mag = ls->lse_mag;
        // Whole records are compared byte for byte; a repeat of the last error increments
        // err_repeat, which as a BYTE_T wraps from 255 to 0.
        if (is_none(mag.last_data) || memcmp(&mag.last_data, entry, sizeof(LS_DATA_S)) != 0) {
            mag.err_repeat = 0;
            mag.last_data = *entry;
        } else {
            ++mag.err_repeat;
        }
        // These are copied under the lock so the callback, run after the lock is released, gets
        // this error's own values.
        stamp = ls->timestamp;
        repeat = mag.err_repeat;
    }
    // Calling outside the lock lets the callback use functions here that take the mutex, such as
    // make_log_seq_string.
    if (ls->lsep_cb != nullptr) {
        ls->lsep_cb(ls, stamp, repeat);
    }
    return OPRT_OK;
}

OPERATE_RET make_log_seq_string(LOG_SEQ_S* ls, CHAR_T** out)
{
    if (ls == nullptr || out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(ls->mutex);
    if (ls->ls_status != LS_STAT_FROZEN) {
        return OPRT_LOG_SEQ_NOT_FROZEN;
    }
    auto* buf = static_cast<CHAR_T*>(Malloc(LOG_SEQ_UPLOAD_LEN));
    if (buf == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    Text t(buf, LOG_SEQ_UPLOAD_LEN);
    bool ok = t.add("%s | %s | ", ls->name, "30.01");
    if (!ok) {
        PR_ERR("make log \"seq name\" error");
    }
    // Sequences named "ap_cfg" or "smt_cfg" get no time or repeat count in their header.
    if (ok && strcmp(ls->name, "ap_cfg") != 0 && strcmp(ls->name, "smt_cfg") != 0) {
        ok = add_time(t, ls->timestamp) && t.add(" | ");
        if (!ok) {
            PR_ERR("make log \"seq time\" error");
        } else if (!(ok = t.add("erc:%d | ", ls->lse_mag.err_repeat))) {
            PR_ERR("make log seq \"error repeat count\" error");
        }
    }
    if (ok) {
        // In a full ring the error sits at db_index and the oldest entry at db_index + 1, so with
        // db_index 3 the slots run 4..9, then 0..3. Otherwise slots 0..db_index hold everything.
        const UINT_T first = ls->db_count == LOG_SEQ_DATA_NUM ? (ls->db_index + 1u) % LOG_SEQ_DATA_NUM : 0u;
        const UINT_T n = ls->db_count == LOG_SEQ_DATA_NUM ? LOG_SEQ_DATA_NUM : ls->db_index + 1u;
        ok = t.add("[");
        for (UINT_T i = 0; ok && i < n; ++i) {
            ok = (i == 0 || t.add(" | ")) && add_entry(t, ls->data_buf[(first + i) % LOG_SEQ_DATA_NUM]);
        }
        ok = ok && t.add("]");
        if (!ok) {
            PR_ERR("call sprintf error");
        }
    }
    // Only a formatting failure fails; text cut at the buffer's end is still returned.
    if (!ok) {
        Free(buf);
        return OPRT_COM_ERROR;
    }
    *out = buf;
    return OPRT_OK;
}
