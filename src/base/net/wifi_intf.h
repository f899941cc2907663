// The Wi-Fi forwarding layer: the SDK's only way to the radio. Each operation
// checks its pointer arguments (-2) and forwards to the application's hardware
// function of the same name (base/net/wifi_hwl_hooks.h). The two scans and the
// work-mode change are serialised; a scan made in sniffer or low-power mode
// returns the radio to that mode afterwards, sniffing with the same callback.
#pragma once

#include "base/net/wifi_types.h"

OPERATE_RET wf_all_ap_scan(AP_IF_S** ap_ary, UINT_T* num);
OPERATE_RET wf_assign_ap_scan(const CHAR_T* ssid, AP_IF_S** ap);
OPERATE_RET wf_release_ap(AP_IF_S* ap);
OPERATE_RET wf_set_cur_channel(const BYTE_T chan);
OPERATE_RET wf_get_cur_channel(BYTE_T* chan);
OPERATE_RET wf_sniffer_set(const BOOL_T en, const SNIFFER_CALLBACK cb);
OPERATE_RET wf_get_ip(const WF_IF_E wf, NW_IP_S* ip);
OPERATE_RET wf_get_mac(const WF_IF_E wf, NW_MAC_S* mac);
OPERATE_RET wf_set_mac(const WF_IF_E wf, const NW_MAC_S* mac);
OPERATE_RET wf_wk_mode_set(const WF_WK_MD_E mode);
OPERATE_RET wf_wk_mode_get(WF_WK_MD_E* mode);
OPERATE_RET wf_station_connect(const CHAR_T* ssid, const CHAR_T* passwd);
OPERATE_RET wf_station_disconnect(VOID_T);
OPERATE_RET wf_station_get_conn_ap_rssi(SCHAR_T* rssi);
OPERATE_RET wf_station_stat_get(WF_STATION_STAT_E* stat);
OPERATE_RET wf_ap_start(const WF_AP_CFG_IF_S* cfg);
OPERATE_RET wf_ap_stop(VOID_T);
OPERATE_RET wf_set_country_code(const CHAR_T* country_code);
