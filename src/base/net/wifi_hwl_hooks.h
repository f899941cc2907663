// The Wi-Fi hardware functions. The base layer only declares them; the
// application defines them over its radio (tests define their own). Results:
// 0 success, -1 the operation could not run, -2 a missing argument
// (hwl_wf_wk_mode_set: OPRT_WF_AP_NOT_NEEDED, see wifi_types.h).
#pragma once

#include "base/net/wifi_types.h"

OPERATE_RET hwl_wf_all_ap_scan(AP_IF_S** ap_ary, UINT_T* num);
OPERATE_RET hwl_wf_assign_ap_scan(const CHAR_T* ssid, AP_IF_S** ap);
OPERATE_RET hwl_wf_release_ap(AP_IF_S* ap);
OPERATE_RET hwl_wf_set_cur_channel(const BYTE_T chan);
OPERATE_RET hwl_wf_get_cur_channel(BYTE_T* chan);
OPERATE_RET hwl_wf_sniffer_set(const BOOL_T en, const SNIFFER_CALLBACK cb);
OPERATE_RET hwl_wf_get_ip(const WF_IF_E wf, NW_IP_S* ip);
OPERATE_RET hwl_wf_get_mac(const WF_IF_E wf, NW_MAC_S* mac);
OPERATE_RET hwl_wf_set_mac(const WF_IF_E wf, const NW_MAC_S* mac);
OPERATE_RET hwl_wf_wk_mode_set(const WF_WK_MD_E mode);
OPERATE_RET hwl_wf_wk_mode_get(WF_WK_MD_E* mode);
OPERATE_RET hwl_wf_station_connect(const CHAR_T* ssid, const CHAR_T* passwd);
OPERATE_RET hwl_wf_station_disconnect(VOID_T);
OPERATE_RET hwl_wf_station_get_conn_ap_rssi(SCHAR_T* rssi);
OPERATE_RET hwl_wf_station_stat_get(WF_STATION_STAT_E* stat);
OPERATE_RET hwl_wf_ap_start(const WF_AP_CFG_IF_S* cfg);
OPERATE_RET hwl_wf_ap_stop(VOID_T);
OPERATE_RET hwl_wf_set_country_code(const CHAR_T* country_code);
