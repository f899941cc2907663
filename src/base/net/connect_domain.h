// Connecting a TCP socket to a host given by name or dotted address.
#pragma once

#include "base/types.h"

// Resolves host (a name starting with a letter, else a dotted address), creates
// a TCP socket (retry_cnt + 1 tries, 1 s apart), sets the send time-out and
// connects. 0 with the descriptor in *fd; -1 with *fd = -1.
OPERATE_RET unw_connect_to_domain(INT_T* fd, const CHAR_T* host, USHORT_T port, UINT_T retry_cnt,
                                  UINT_T timeout_ms);
