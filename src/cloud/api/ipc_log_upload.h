// Upload of single log lines to "ravu.device.log.report" 1.0, one at a time,
// through a 5120-byte buffer.
#pragma once

#include "base/types.h"

#define IPC_LOG_UPLOAD_BUF_LEN 5120

// Allocates the upload buffer (once); 0 or -3.
OPERATE_RET ravu_ipc_log_upload_init(VOID_T);
// log_type 1: "[MM-DD hh:mm:ss RAVU][file:line] text" as {"type":"ipc_log",..};
// 2: {"type":"ravu_p2p_log",..}; other: {"data":..}. The request's code;
// -2 without the buffer or with too little room left for the request, -1 for
// an object over 5120 characters, -1003 when formatting yields nothing.
OPERATE_RET ipc_printf_log_up(const CHAR_T* pFile, INT_T line, const CHAR_T* pFunc, INT_T log_type,
                              const CHAR_T* pFmt, ...) __attribute__((format(printf, 5, 6)));
