// The AirKiss broadcast receiver: network name, password and a random byte
// carried in the lengths of broadcast data frames (9 bits a frame above a
// base length), decoded per direction; finishes with type 2.
#pragma once

#include "base/net/wifi_types.h"
#include "device/prov/nw_cfg_types.h"

// 0; -2 when a callback is missing. Clears a running state.
OPERATE_RET ak_bc_init(LOCK_CHAN_CALLBACK lc_cb, NW_CFG_FIN_CALLBACK ncf_cb, const AP_IF_S* scan_ap,
                       UINT_T scan_ap_num);
// One broadcast frame (from: 0 towards the access point, 1 from it). 0 a step
// completed; NW_CFG_PROGRESS a valid part seen; -1 nothing usable; -2 bad channel.
OPERATE_RET ak_bc_parse(const BYTE_T* src, const BYTE_T* bssid, USHORT_T len, BYTE_T chan, BYTE_T from);
// One MIMO record; the same codes.
OPERATE_RET mimo_ak_bc_parse(SCHAR_T rssi, MIMO_TYPE_E type, BYTE_T mcs, USHORT_T len, BYTE_T chan);
// The random byte once decoding is done, else -1.
INT_T get_airkiss_random(VOID_T);
VOID_T ak_bc_uninit(VOID_T);
