// The broadcast-length receiver: password, binding token and network name
// carried in the lengths of broadcast data frames, with a CRC-8 over the
// whole data; locks and finishes with type 1.
#pragma once

#include "base/net/wifi_types.h"
#include "device/prov/nw_cfg_types.h"

// 0; -2 when a callback is missing. Clears a running state.
OPERATE_RET tlk_bc_init(LOCK_CHAN_CALLBACK lc_cb, NW_CFG_FIN_CALLBACK ncf_cb, const AP_IF_S* scan_ap,
                        UINT_T scan_ap_num);
// One broadcast frame. 0 a step completed; NW_CFG_PROGRESS valid progress;
// -1 nothing usable; -2 bad channel.
OPERATE_RET tlk_bc_parse(const BYTE_T* src, const BYTE_T* bssid, USHORT_T len, BYTE_T chan, BYTE_T from);
OPERATE_RET mimo_tlk_bc_parse(SCHAR_T rssi, MIMO_TYPE_E type, BYTE_T mcs, USHORT_T len, BYTE_T chan);
VOID_T tlk_bc_uninit(VOID_T);
