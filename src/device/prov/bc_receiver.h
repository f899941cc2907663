// What the two sniffing receivers (AirKiss and broadcast-length) share around
// their decoding: the callbacks, the channel lock, the guide phase of each
// direction, the MIMO lock, and the hand-over of the result once.
#pragma once

#include "base/net/wifi_types.h"
#include "device/prov/bc_len_decode.h"
#include "device/prov/nw_cfg_types.h"

#include <array>

namespace bc_len
{
struct Receiver {
    BYTE_T active = 0;
    BYTE_T done = 0; // wl_if holds the result
    BYTE_T lock_chan = 0;
    std::array<UINT_T, 14> chan_pack_cnt{};
    LOCK_CHAN_CALLBACK lc_cb = nullptr;
    NW_CFG_FIN_CALLBACK ncf_cb = nullptr;
    BYTE_T send_ncf_cb = 0;
    const AP_IF_S* scan_ap = nullptr;
    UINT_T scan_ap_num = 0;
    MimoLock mimo;
    WL_CFG_COM_IF_S wl_if{};
};

// One direction's guide phase: the base found twice alike starts its data.
struct DirGuide {
    BYTE_T status = 0; // 0 guide, 1 data
    Guide guide;
    BYTE_T vrif_cnt = 0;
    std::array<INT_T, 2> bsc_val{};
};

// What tells one receiver kind from the other.
struct ReceiverKind {
    INT_T type; // NW_CFG_TYPE_*, handed to both callbacks
    std::array<BYTE_T, 4> guide;
    BOOL_T clear_counts_on_mismatch;
    bool drop_unsettled_guide; // a guide that locked nothing is looked for afresh
};

// 0 with the receiver active; -2 when a callback is missing (rx untouched).
OPERATE_RET receiver_start(Receiver& rx, LOCK_CHAN_CALLBACK lc_cb, NW_CFG_FIN_CALLBACK ncf_cb,
                           const AP_IF_S* scan_ap, UINT_T scan_ap_num);

// One broadcast frame of direction `d`: 1 with `value` set when the frame is
// to be decoded as data, else the code to answer (a done receiver hands its
// result over once and answers 0).
OPERATE_RET receiver_frame(Receiver& rx, const ReceiverKind& k, std::array<DirGuide, 2>& dirs,
                           const BYTE_T* src, const BYTE_T* bssid, USHORT_T len, BYTE_T chan, BYTE_T from,
                           INT_T* value);

// One MIMO record: the same answers.
OPERATE_RET receiver_mimo(Receiver& rx, const ReceiverKind& k, SCHAR_T rssi, MIMO_TYPE_E type, USHORT_T len,
                          BYTE_T chan, INT_T* value);
} // namespace bc_len
