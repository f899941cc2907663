// Provisioning by sniffing: the radio in monitor mode hops over the channels
// where networks were seen, every captured frame is sorted and handed to the
// three receivers (EZ multicast, broadcast-length, AirKiss), the channel is
// locked once a sender is found, and the decoded network goes to the caller's
// finish callback. 30 s without progress after a lock starts over.
#pragma once

#include "base/net/wifi_types.h"
#include "device/prov/nw_cfg_types.h"

// The four targets of the frame classifier.
typedef VOID_T (*SNIFF_BC_CB)(const BYTE_T* dst, const BYTE_T* src, const BYTE_T* bssid, USHORT_T len,
                              BYTE_T from, USHORT_T seq);
typedef VOID_T (*SNIFF_MC_CB)(const BYTE_T* dst, const BYTE_T* src, const BYTE_T* bssid, USHORT_T len);
typedef VOID_T (*SNIFF_MIMO_CB)(const MIMO_IF_S* mimo);
typedef VOID_T (*SNIFF_BEACON_CB)(const BYTE_T* ssid, BYTE_T s_len, const BYTE_T* bssid, BYTE_T channel);

typedef struct {
    SNIFF_BC_CB bc;
    SNIFF_MC_CB mc;
    SNIFF_MIMO_CB mimo;
    SNIFF_BEACON_CB beacon;
} WF_SNIFF_CBS_S;

// Sorts one captured frame (frame-control byte first) to its callback; every
// read stays inside `len`, a frame too short for its kind is ignored.
VOID_T wf_nw_cfg_classify(const BYTE_T* buf, USHORT_T len, const WF_SNIFF_CBS_S* cbs);

// -2 without callback; 0 when already running; else the code of the failed step.
OPERATE_RET wf_nw_cfg_start(NW_CFG_FIN_CALLBACK cb);
// Never from the capture thread (it joins it): the finish callback posts it.
OPERATE_RET wf_nw_cfg_stop(VOID_T);
OPERATE_RET wf_nw_cfg_sniffer_enable(SNIFF_BC_CB bc_cb, SNIFF_MC_CB mc_cb, SNIFF_MIMO_CB mimo_cb,
                                     SNIFF_BEACON_CB beacon_cb);
OPERATE_RET wf_nw_cfg_sniffer_disable(VOID_T);
VOID_T wf_nw_wifi_switch_signal_channel_time_set(UINT_T ms);

// Test seams: the time-out after a lock (30000 ms), and the hop list and lock as they stand.
VOID_T wf_nw_cfg_set_timeout_ms(UINT_T ms);
typedef struct {
    BYTE_T running;
    BYTE_T cb_num;
    BYTE_T chan_buf[15];
    BYTE_T lock_chan;
    BYTE_T select;
} WF_NW_CFG_VIEW_S;
VOID_T wf_nw_cfg_view(WF_NW_CFG_VIEW_S* view);
