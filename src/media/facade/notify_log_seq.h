// The "notify" log sequence of the notification service, made once.
#pragma once

#include "device_core/log_seq.h"

// Creates the sequence unless it exists and hands it out (log_seq may be
// NULL); 0, or the creation's error.
OPERATE_RET notify_log_seq_init(LOG_SEQ_S** log_seq);
