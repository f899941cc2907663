// Test seams of the facade.
#pragma once

#include "base/types.h"

// The memory summary read by ravu_ipc_get_free_ram (NULL: "/proc/meminfo").
VOID_T ravu_ipc_set_meminfo_path(const CHAR_T* path);
// Forgets the upgrade-progress throttle and the QR-code mark.
VOID_T ravu_ipc_reset_fronts(VOID_T);
