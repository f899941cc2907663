// Log sequences: a ring of the last ten numbered steps of one service. An
// error step freezes the ring and is handed to the sequence's error callback,
// which usually turns it into an upload text (make_log_seq_string).
#pragma once

#include "base/sys/system.h"
#include "device_core/dc_errno.h"

#define LOG_SEQ_NAME_LEN 15
#define LOG_SEQ_DATA_NUM 10
#define LOG_SEQ_STR_LEN 16
#define LOG_SEQ_UPLOAD_LEN 242

typedef BYTE_T LS_DATA_TP_T;
enum : LS_DATA_TP_T {
    LDT_NULL = 0,      // step number only
    LDT_DEC = 1,       // dec_data
    LDT_HEX = 2,       // hex_data
    LDT_TIMESTAMP = 3, // tm_data, shown in UTC
    LDT_STRING = 4,    // str_data, up to 16 characters
};

typedef union {
    INT_T dec_data;
    UINT_T hex_data;
    TIME_T tm_data;
    CHAR_T str_data[20];
} LOG_DA_TP_U;

// One entry. Error entries are compared byte for byte (all 24 bytes) to count
// repeats, so build them from a zeroed record.
typedef struct {
    BYTE_T seq_num;
    LS_DATA_TP_T ldt;
    LOG_DA_TP_U data;
} LS_DATA_S;

typedef struct LOG_SEQ_S LOG_SEQ_S;
// Called after an error entry, on the inserting thread, outside the lock.
typedef VOID_T (*LOG_SEQ_ERROR_PROC_CB)(LOG_SEQ_S* ls, TIME_T timestamp, BYTE_T err_repeat);

typedef struct {
    BYTE_T err_repeat;
    LS_DATA_S last_data; // step and type 255 while none
} LOG_SEQ_ERR_MAG_S;

enum : BYTE_T {
    LS_STAT_EMPTY = 0,
    LS_STAT_RECORDING = 1,
    LS_STAT_FROZEN = 2,
};

struct LOG_SEQ_S {
    CHAR_T name[LOG_SEQ_NAME_LEN + 1];
    TIME_T timestamp; // POSIX time of the last error
    MUTEX_HANDLE mutex;
    LOG_SEQ_ERROR_PROC_CB lsep_cb;
    LOG_SEQ_ERR_MAG_S lse_mag;
    BYTE_T ls_status;
    BYTE_T db_index; // next slot
    BYTE_T db_count; // entries held
    LS_DATA_S data_buf[LOG_SEQ_DATA_NUM];
    LS_DATA_S ldbg_data;
};

// -2 for a missing argument or a name above 15 characters; -3 no memory.
OPERATE_RET create_log_seq(const CHAR_T* name, LOG_SEQ_ERROR_PROC_CB lsep_cb, LOG_SEQ_S** out);
OPERATE_RET free_log_seq(LOG_SEQ_S* ls);
OPERATE_RET change_log_seq_name(LOG_SEQ_S* ls, const CHAR_T* name);
// Empties the ring and unfreezes it; the last error and its repeat count stay.
OPERATE_RET reset_log_seq(LOG_SEQ_S* ls);
// A step equal in number and type to the newest ordinary entry replaces its
// value (also while frozen); otherwise -1200 when frozen.
OPERATE_RET insert_log_seq(LOG_SEQ_S* ls, const LS_DATA_S* entry);
OPERATE_RET insert_error_log_seq(LOG_SEQ_S* ls, const LS_DATA_S* entry);
// The upload text of a frozen sequence in a new Malloc buffer of 242 bytes
// (release with Free); -1201 when not frozen.
OPERATE_RET make_log_seq_string(LOG_SEQ_S* ls, CHAR_T** out);
