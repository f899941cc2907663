// The HTTP client's log sequence "http": made once, with the error callback of
// the online log service (the one the device core hands to its own sequences).
#pragma once

#include "device_core/log_seq.h"

// 0 once the sequence exists (also on later calls); else the creation code,
// logged "create log seq <http> fail..%d".
OPERATE_RET http_log_seq_init(VOID_T);
// The sequence, or NULL before http_log_seq_init succeeded.
LOG_SEQ_S* get_http_log_seq_hand(VOID_T);
