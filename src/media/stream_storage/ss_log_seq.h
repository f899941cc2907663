// The recorder's log sequence "stream_stg": every step of the writer and the
// disk monitor, and each error, which freezes the sequence and goes to the
// online log service through the device core's error callback.
#pragma once

#include "device_core/log_seq.h"

// Step numbers of the sequence.
enum : BYTE_T {
    SS_LS_INIT = 1,          // dec: events per day
    SS_LS_CARD = 2,          // dec: the card state reported (data point 110)
    SS_LS_STAT_START = 3,    // timestamp: event start
    SS_LS_STAT_RESET = 4,    // timestamp: event restarted
    SS_LS_STAT_STOP = 5,     // timestamp: recording stopped
    SS_LS_EVENT_TIMEOUT = 6, // timestamp
    SS_LS_DAY_SWITCH = 7,    // timestamp
    SS_LS_EVENT_SPLIT = 8,   // timestamp
    SS_LS_NEW_SLICE = 9,     // dec: slice number
    SS_LS_EVENT_CLOSE = 10,  // dec: event length
    SS_LS_PATH_ERR = 20,     // error, string: "path_err"
    SS_LS_WRITE_ERR = 21,    // error, dec: bytes written of a write-out
    SS_LS_OPEN_ERR = 22,     // error, dec: errno
    SS_LS_RENAME_ERR = 23,   // error, dec: errno
    SS_LS_MKDIR_ERR = 24,    // error, dec: errno
    SS_LS_LENGTH_ERR = 25,   // error, dec: an event length that cannot be named
    SS_LS_DELETE_ERR = 26,   // error, dec: delete level
    SS_LS_INFO_ERR = 27,     // error, string: "info_err" (an event's ".info" not written)
};

// Makes the sequence once (init); frees it (uninit, after the threads ended).
OPERATE_RET ss_log_seq_init(VOID_T);
VOID_T ss_log_seq_free(VOID_T);
// Ordinary steps and errors; nothing happens without a sequence.
VOID_T ss_ls_dec(BYTE_T step, INT_T value);
VOID_T ss_ls_time(BYTE_T step, TIME_T t);
VOID_T ss_ls_error_dec(BYTE_T step, INT_T value);
VOID_T ss_ls_error_str(BYTE_T step, const CHAR_T* text);
