// Observation of the protocol-55 outputs' queue, for tests and diagnostics.
#pragma once

#include "base/types.h"

// While held the sender takes nothing from the queue.
VOID_T log_serv_rt_hold(BOOL_T hold);
// Raw lines dropped because the queue was full, and lines sent.
UINT_T log_serv_rt_dropped(VOID_T);
UINT_T log_serv_rt_sent(VOID_T);
