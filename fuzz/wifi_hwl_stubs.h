// The application's Wi-Fi hardware functions, answered "nothing there", for
// fuzz targets that link the device core. Include in one source per target.
#pragma once

#include "base/net/wifi_hwl_hooks.h"

// Both scans fail, so callers never get a list to release.
OPERATE_RET hwl_wf_all_ap_scan(AP_IF_S**, UINT_T*)
{
    return OPRT_COM_ERROR;
}
OPERATE_RET hwl_wf_assign_ap_scan(const CHAR_T*, AP_IF_S**)
{
    return OPRT_COM_ERROR;
}
// Release succeeds for any pointer because there is nothing to free.
OPERATE_RET hwl_wf_release_ap(AP_IF_S*)
{
    return OPRT_OK;
}
// Setters report success while changing nothing.
OPERATE_RET hwl_wf_set_cur_channel(const BYTE_T)
{
    return OPRT_OK;
}
// These getters report OPRT_COM_ERROR and leave their output untouched, so callers find no
// channel, address, mode, RSSI or station status.
OPERATE_RET hwl_wf_get_cur_channel(BYTE_T*)
{
    return OPRT_COM_ERROR;
}
OPERATE_RET hwl_wf_sniffer_set(const BOOL_T, const SNIFFER_CALLBACK)
{
    return OPRT_OK;
}
OPERATE_RET hwl_wf_get_ip(const WF_IF_E, NW_IP_S*)
{
    return OPRT_COM_ERROR;
}
OPERATE_RET hwl_wf_get_mac(const WF_IF_E, NW_MAC_S*)
{
    return OPRT_COM_ERROR;
}
OPERATE_RET hwl_wf_set_mac(const WF_IF_E, const NW_MAC_S*)
{
    return OPRT_OK;
}
OPERATE_RET hwl_wf_wk_mode_set(const WF_WK_MD_E)
{
    return OPRT_OK;
}
OPERATE_RET hwl_wf_wk_mode_get(WF_WK_MD_E*)
{
    return OPRT_COM_ERROR;
}
// Connect and disconnect both report success without any network behind them.
OPERATE_RET hwl_wf_station_connect(const CHAR_T*, const CHAR_T*)
{
    return OPRT_OK;
}
OPERATE_RET hwl_wf_station_disconnect(VOID_T)
{
    return OPRT_OK;
}
OPERATE_RET hwl_wf_station_get_conn_ap_rssi(SCHAR_T*)
{
    return OPRT_COM_ERROR;
}
OPERATE_RET hwl_wf_station_stat_get(WF_STATION_STAT_E*)
{
    return OPRT_COM_ERROR;
}
// Starting an access point fails, while stopping one succeeds.
OPERATE_RET hwl_wf_ap_start(const WF_AP_CFG_IF_S*)
{
    return OPRT_COM_ERROR;
}
OPERATE_RET hwl_wf_ap_stop(VOID_T)
{
    return OPRT_OK;
}
// The country code is accepted and ignored.
OPERATE_RET hwl_wf_set_country_code(const CHAR_T*)
{
    return OPRT_OK;
}
