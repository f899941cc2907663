// Configuration frames (token, permit join, Wi-Fi change) carry no stamp:
// the same bytes sent again would act again, even after a power cut. Each
// document handed to its action is remembered by a digest, in RAM and in the
// record store, and a repeat is refused. The memory is bounded: the oldest
// digest gives way first.
#pragma once

#include "base/types.h"

#define LAN_CFG_ONCE_SLOTS 32
#define LAN_CFG_ONCE_RECORD "lan_cfg_taken"

// Reads the remembered digests from the record store (none stored: empty).
VOID_T lan_cfg_once_load(VOID_T);
// Forgets the RAM copy only, as a restart does.
VOID_T lan_cfg_once_unload(VOID_T);
// TRUE when the document (of frame type fr_type) was not taken before: it is
// then remembered, in the store too, before the caller acts on it. FALSE with
// one log line for a repeat. Called on "lpc_task" only.
BOOL_T lan_cfg_once_take(UINT_T fr_type, const CHAR_T* doc);
