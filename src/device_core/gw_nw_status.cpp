// The network-status code every cloud job consults first.
#include "base/crypto/crc32.h"
#include "base/log/log.h"
#include "base/net/wifi_intf.h"
#include "device_core/gw_cntl.h"
#include "device_core/gw_cntl_hooks.h"
#include "device_core/gw_cntl_internal.h"

#include <atomic>
#include <cstring>

namespace
{

// The code returned last, to see the link to the router drop.
std::atomic<INT_T> s_last_nw_stat{-1};

// The station state cannot tell (the hardware layer always answers "got IP"),
// so an address other than 0.0.0.0 is the test.
bool station_has_ip()
{
    // The address is zero-filled, and a failing wf_get_ip counts as no address.
    NW_IP_S ip{};
    if (wf_get_ip(WF_STATION, &ip) != OPRT_OK) {
        return false;
    }
    // Forcing the last byte to NUL keeps strcmp inside the buffer even if wf_get_ip filled every
    // byte.
    ip.ip[sizeof(ip.ip) - 1] = '\0';
    return ip.ip[0] != '\0' && strcmp(ip.ip, "0.0.0.0") != 0;
}

// The link to the router dropped: record the old and new code in a one-off
// "router" sequence, whose error callback reports it.
OPERATE_RET report_router_drop(INT_T old_code, INT_T new_code)
{
    LOG_SEQ_S* ls = nullptr;
    // The sequence is made for this one report and freed below, as the router hook's header
    // requires.
    const OPERATE_RET rc = create_log_seq("router", gw_cntl_get_hooks()->router_err_log_seq_cb, &ls);
    if (rc != OPRT_OK) {
        PR_ERR("create_log_seq err %d", rc);
        return OPRT_COM_ERROR;
    }
    LS_DATA_S entry{};
    entry.seq_num = 10;
    entry.ldt = LDT_DEC;
    entry.data.dec_data = old_code;
    insert_log_seq(ls, &entry);
    // Entry 10 holds the previous code as a plain entry; entry 11 holds the new code as the error
    // entry.
    entry.seq_num = 11;
    entry.data.dec_data = new_code;
    insert_error_log_seq(ls, &entry);
    free_log_seq(ls);
    return OPRT_OK;
}

GW_WIFI_NW_STAT_E compute(GW_EXT_STAT_T ext, WF_WK_MD_E mode, bool* has_ip)
{
    *has_ip = true;
    // These three codes return before mode is used, which is why the caller skips reading the mode
    // for them.
    if (ext == EXT_UNAUTH) {
        return STAT_AP_STA_UNCFG;
    }
    if (ext == EXT_REG_FAIL) {
        return STAT_REG_FAIL;
    }
    if (ext == EXT_CLOUD_REFUSED) {
        return STAT_UNPROVISION_AP_STA_UNCFG;
    }
    const BYTE_T nc_tp = get_gw_wsm_nc_tp();
    // Low power outranks every provisioning and connection state.
    if (mode == WWM_LOWPOWER || nc_tp == GNC_LOWPOWER) {
        return STAT_LOW_POWER;
    }
    if (nc_tp == GNC_SMART_CFG || mode == WWM_SNIFFER) {
        return STAT_UNPROVISION;
    }
    if ((mode == WWM_SOFTAP || mode == WWM_STATIONAP) && nc_tp == GNC_AP_CFG) {
        return STAT_AP_STA_UNCFG;
    }
    if (mode == WWM_SOFTAP) {
        return STAT_AP_STA_DISC;
    }
    *has_ip = station_has_ip();
    const bool mqtt = gw_cntl_get_hooks()->get_mqc_conn_stat() == 1;
    if (*has_ip) {
        if (mode == WWM_STATIONAP) {
            return mqtt ? STAT_AP_CLOUD_CONN : STAT_AP_STA_CONN;
        }
        if (mqtt) {
            return STAT_CLOUD_CONN;
        }
        // With an address but no MQTT, EXT_NET_FAIL turns the station-connected code into
        // STAT_OFFLINE.
        return ext == EXT_NET_FAIL ? STAT_OFFLINE : STAT_STA_CONN;
    }
    return mode == WWM_STATIONAP ? STAT_AP_STA_DISC : STAT_STA_DISC;
}

} // namespace

OPERATE_RET get_wf_gw_nw_status(GW_WIFI_NW_STAT_E* nw_stat)
{
    if (nw_stat == nullptr) {
        return OPRT_INVALID_PARM;
    }
    WF_WK_MD_E mode = WWM_LOWPOWER;
    const GW_EXT_STAT_T ext = get_gw_ext_stat();
    if (ext != EXT_UNAUTH && ext != EXT_REG_FAIL && ext != EXT_CLOUD_REFUSED) {
        const OPERATE_RET rc = wf_wk_mode_get(&mode);
        // On failure the remembered code is left unchanged.
        if (rc != OPRT_OK) {
            return rc;
        }
    }
    bool has_ip = true;
    const GW_WIFI_NW_STAT_E code = compute(ext, mode, &has_ip);
    // The exchange stores the new code and returns the one before it in a single atomic step.
    const INT_T last = s_last_nw_stat.exchange(code);
    *nw_stat = code;
    // The initial -1 never triggers a report. A previous code above STAT_STA_CONN followed by no
    // station address does, for example STAT_CLOUD_CONN (7) followed by STAT_STA_DISC (5);
    // *nw_stat is set even then.
    if (!has_ip && last > STAT_STA_CONN) {
        return report_router_drop(last, code);
    }
    return OPRT_OK;
}

BYTE_T get_gw_nw_status(VOID_T)
{
    GW_WIFI_NW_STAT_E code = STAT_LOW_POWER;
    // A failed status read counts as no network.
    if (get_wf_gw_nw_status(&code) != OPRT_OK) {
        return GNS_UNVALID;
    }
    switch (code) {
    case STAT_LOW_POWER:
    case STAT_UNPROVISION:
    case STAT_STA_DISC:
        return GNS_UNVALID;
    case STAT_AP_STA_UNCFG:
    case STAT_AP_STA_DISC:
    case STAT_AP_STA_CONN:
    case STAT_STA_CONN:
        return GNS_LAN_VALID;
    // Every code not listed, including STAT_REG_FAIL, STAT_OFFLINE and
    // STAT_UNPROVISION_AP_STA_UNCFG, counts as 2.
    default:
        return GNS_WAN_VALID;
    }
}

OPERATE_RET gw_get_ip(NW_IP_S* ip)
{
    if (ip == nullptr) {
        PR_ERR("NULL input");
        return OPRT_INVALID_PARM;
    }
    return wf_get_ip(WF_STATION, ip);
}

OPERATE_RET gw_get_rssi(SCHAR_T* rssi)
{
    if (rssi == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const OPERATE_RET rc = wf_station_get_conn_ap_rssi(rssi);
    PR_DEBUG("Get Rssi:%d", *rssi);
    return rc;
}

OPERATE_RET gw_get_wakeup_data(UINT_T* wakeup_data)
{
    if (wakeup_data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const CHAR_T* lk = get_gw_cntl()->gw_actv.local_key;
    *wakeup_data = hash_crc32i_total(lk, static_cast<USHORT_T>(strnlen(lk, GW_KEY_LEN)));
    return OPRT_OK;
}

OPERATE_RET gw_mqtt_status(BOOL_T online)
{
    // The callback is optional, and the result is OPRT_OK whether or not it is set.
    const GET_WF_NW_STAT_CB cb = get_gw_cntl()->get_wf_nw_stat_cb;
    if (cb != nullptr) {
        cb(online ? STAT_MQTT_ONLINE : STAT_MQTT_OFFLINE);
    }
    return OPRT_OK;
}

VOID_T gw_nw_status_reset(VOID_T)
{
    // -1 matches no code, so the next status read cannot report a drop.
    s_last_nw_stat = -1;
}
