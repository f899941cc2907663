// What the SD-card services ask of the application about the card. The
// application defines these; tests define a scriptable fake.
#pragma once

#include "base/types.h"

// Card state as E_SD_STATUS (stream_storage/ss_types.h).
INT_T ravu_ipc_sd_get_status(VOID_T);
// Recording wanted: 0 off, 1 event, 2 continuous.
INT_T ravu_ipc_sd_get_mode_config(VOID_T);
// Remounts the card when it is not NORMAL.
VOID_T ravu_ipc_sd_remount(VOID_T);
// Total, used and free space in KB; all 0 when unknown.
VOID_T ravu_ipc_sd_get_capacity(UINT_T* total, UINT_T* used, UINT_T* free_kb);
