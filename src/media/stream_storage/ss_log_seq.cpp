/*
 * Holds one process-wide log sequence handle and turns typed values into its entries. The dec,
 * time and string helpers fill a union and pass it to insert, which adds it as an ordinary or an
 * error entry. Init creates the sequence only once. Free takes the handle atomically, so any later
 * insert finds none and does nothing.
 */
#include "media/stream_storage/ss_log_seq.h"

#include "base/log/log.h"
#include "device_core/gw_cntl_hooks.h"

#include <atomic>
#include <cstring>

namespace
{

// Set by init before the threads start and cleared by uninit after they
// ended; the sequence guards its own entries.
std::atomic<LOG_SEQ_S*> s_stream_stg{nullptr};

VOID_T insert(BYTE_T step, LS_DATA_TP_T ldt, const LOG_DA_TP_U& data, bool error)
{
    LOG_SEQ_S* ls = s_stream_stg.load();
    if (ls == nullptr) {
        return;
    }
    LS_DATA_S entry;
    std::memset(&entry, 0, sizeof(entry)); // repeats of an error are compared byte for byte
    entry.seq_num = step;
    entry.ldt = ldt;
    entry.data = data;
    // Error entries go through insert_error_log_seq, all others through insert_log_seq.
    if (error) {
        insert_error_log_seq(ls, &entry);
    } else {
        insert_log_seq(ls, &entry);
    }
}

} // namespace

OPERATE_RET ss_log_seq_init(VOID_T)
{
    if (s_stream_stg.load() != nullptr) {
        // A second init keeps the existing sequence and reports success.
        return OPRT_OK;
    }
    LOG_SEQ_S* ls = nullptr;
    const OPERATE_RET rc = create_log_seq("stream_stg", gw_cntl_get_hooks()->def_err_log_seq_cb, &ls);
    if (rc != OPRT_OK) {
        PR_ERR("create log seq <stream_stg> fail..%d", rc);
        return rc;
    }
    s_stream_stg = ls;
    return OPRT_OK;
}

VOID_T ss_log_seq_free(VOID_T)
{
    // exchange hands the handle to one caller only, so a repeated free finds nullptr.
    if (LOG_SEQ_S* ls = s_stream_stg.exchange(nullptr)) {
        free_log_seq(ls);
    }
}

VOID_T ss_ls_dec(BYTE_T step, INT_T value)
{
    LOG_DA_TP_U d{};
    d.dec_data = value;
    insert(step, LDT_DEC, d, false);
}

VOID_T ss_ls_time(BYTE_T step, TIME_T t)
{
    LOG_DA_TP_U d{};
    d.tm_data = t;
    insert(step, LDT_TIMESTAMP, d, false);
}

VOID_T ss_ls_error_dec(BYTE_T step, INT_T value)
{
    LOG_DA_TP_U d{};
    d.dec_data = value;
    insert(step, LDT_DEC, d, true);
}

VOID_T ss_ls_error_str(BYTE_T step, const CHAR_T* text)
{
    LOG_DA_TP_U d{};
    // Copies at most LOG_SEQ_STR_LEN bytes into the zeroed union.
    std::strncpy(d.str_data, text, LOG_SEQ_STR_LEN);
    insert(step, LDT_STRING, d, true);
}
