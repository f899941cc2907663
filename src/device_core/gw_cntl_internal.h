// Shared inside the device core only.
#pragma once

#include "base/types.h"

// Forgets the remembered network-status code (end of the control block).
VOID_T gw_nw_status_reset(VOID_T);
