// The EZ multicast receiver: network name, token and encrypted password in
// the last three bytes of multicast destination addresses (01:00:5E:A:B:C);
// finishes with type 0.
#pragma once

#include "device/prov/nw_cfg_types.h"

// 0; -2 when a callback is missing. Clears a running state.
OPERATE_RET ez_mc_init(LOCK_CHAN_CALLBACK lc_cb, NW_CFG_FIN_CALLBACK ncf_cb);
// One multicast frame. 0 header complete, data complete or finish reported;
// NW_CFG_PROGRESS a header-phase frame; -1 an unusable data frame; -2 bad arguments.
OPERATE_RET ez_mc_parse(const BYTE_T* dest, const BYTE_T* src, const BYTE_T* bssid, USHORT_T len,
                        BYTE_T chan);
VOID_T ez_mc_uninit(VOID_T);
