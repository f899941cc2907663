/*
 * Thin calls over the hwl_wf_* hardware hooks, most of which first reject null pointer arguments
 * with OPRT_INVALID_PARM. One mutex keeps both scans and work-mode changes from interleaving.
 * wf_assign_ap_scan also moves the radio out of sniffer or low-power mode for the scan and back
 * afterwards. Re-arming the sniffer needs a callback, so wf_sniffer_set remembers the last one the
 * hardware accepted.
 */
#include "base/net/wifi_intf.h"

#include "base/net/wifi_hwl_hooks.h"

#include <atomic>
#include <mutex>

namespace
{
struct WifiIntf {
    std::mutex mode_lock; // the two scans and the work-mode change
    // Atomic because wf_sniffer_set stores it without the mutex while a scan may be reading it in
    // restore_mode.
    std::atomic<SNIFFER_CALLBACK> sniffer_cb{nullptr};
};

WifiIntf s_wf;

// Fold over the given pointers: any_null(ssid, ap) is true when either one is null.
template <typename... P> bool any_null(const P*... p)
{
    return ((p == nullptr) || ...);
}

// Leaves a mode in which the radio cannot scan; returns what to restore.
WF_WK_MD_E enter_scan_mode()
{
    // If the mode cannot be read, station is assumed, so nothing is switched and restore_mode then
    // does nothing.
    WF_WK_MD_E mode = WWM_STATION;
    if (hwl_wf_wk_mode_get(&mode) != 0) {
        mode = WWM_STATION;
    }
    if (mode == WWM_SNIFFER) {
        hwl_wf_sniffer_set(FALSE, nullptr);
    }
    if (mode == WWM_LOWPOWER || mode == WWM_SNIFFER) {
        hwl_wf_wk_mode_set(WWM_STATION);
    }
    return mode;
}

void restore_mode(WF_WK_MD_E mode)
{
    // Only the two modes enter_scan_mode left are put back; station and any other mode were never
    // changed.
    if (mode == WWM_LOWPOWER) {
        hwl_wf_wk_mode_set(WWM_LOWPOWER);
    } else if (mode == WWM_SNIFFER) {
        hwl_wf_wk_mode_set(WWM_SNIFFER);
        // Never hand the radio an empty callback: its capture thread would call it.
        const SNIFFER_CALLBACK cb = s_wf.sniffer_cb.load();
        if (cb != nullptr) {
            hwl_wf_sniffer_set(TRUE, cb);
        }
    }
}
} // namespace

OPERATE_RET wf_all_ap_scan(AP_IF_S** ap_ary, UINT_T* num)
{
    if (any_null(ap_ary, num)) {
        return OPRT_INVALID_PARM;
    }
    // Holds the lock but, unlike wf_assign_ap_scan, does not leave sniffer or low-power mode
    // first.
    std::lock_guard<std::mutex> guard(s_wf.mode_lock);
    return hwl_wf_all_ap_scan(ap_ary, num);
}

OPERATE_RET wf_assign_ap_scan(const CHAR_T* ssid, AP_IF_S** ap)
{
    if (any_null(ssid, ap)) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> guard(s_wf.mode_lock);
    const WF_WK_MD_E mode = enter_scan_mode();
    const OPERATE_RET ret = hwl_wf_assign_ap_scan(ssid, ap);
    // The mode is restored even when the scan failed; the scan's own result is returned and
    // restore errors are ignored.
    restore_mode(mode);
    return ret;
}

OPERATE_RET wf_release_ap(AP_IF_S* ap)
{
    return any_null(ap) ? OPRT_INVALID_PARM : hwl_wf_release_ap(ap);
}

OPERATE_RET wf_set_cur_channel(const BYTE_T chan)
{
    return hwl_wf_set_cur_channel(chan);
}

OPERATE_RET wf_get_cur_channel(BYTE_T* chan)
{
    return any_null(chan) ? OPRT_INVALID_PARM : hwl_wf_get_cur_channel(chan);
}

OPERATE_RET wf_sniffer_set(const BOOL_T en, const SNIFFER_CALLBACK cb)
{
    const OPERATE_RET ret = hwl_wf_sniffer_set(en, cb);
    // Stored only when the hook succeeded, so a successful wf_sniffer_set(FALSE, nullptr) stores
    // null and a later scan returns to sniffer mode without re-arming capture.
    if (ret == OPRT_OK) {
        s_wf.sniffer_cb.store(cb);
    }
    return ret;
}

OPERATE_RET wf_get_ip(const WF_IF_E wf, NW_IP_S* ip)
{
    return any_null(ip) ? OPRT_INVALID_PARM : hwl_wf_get_ip(wf, ip);
}

OPERATE_RET wf_get_mac(const WF_IF_E wf, NW_MAC_S* mac)
{
    return any_null(mac) ? OPRT_INVALID_PARM : hwl_wf_get_mac(wf, mac);
}

OPERATE_RET wf_set_mac(const WF_IF_E wf, const NW_MAC_S* mac)
{
    return any_null(mac) ? OPRT_INVALID_PARM : hwl_wf_set_mac(wf, mac);
}

OPERATE_RET wf_wk_mode_set(const WF_WK_MD_E mode)
{
    // Same lock as the scans, so a mode change cannot land between a scan's mode switch and its
    // restore.
    std::lock_guard<std::mutex> guard(s_wf.mode_lock);
    return hwl_wf_wk_mode_set(mode);
}

OPERATE_RET wf_wk_mode_get(WF_WK_MD_E* mode)
{
    return any_null(mode) ? OPRT_INVALID_PARM : hwl_wf_wk_mode_get(mode);
}

OPERATE_RET wf_station_connect(const CHAR_T* ssid, const CHAR_T* passwd)
{
    // ssid and passwd go to the hook unchecked; by the hooks' contract a missing argument comes
    // back as -2.
    return hwl_wf_station_connect(ssid, passwd);
}

OPERATE_RET wf_station_disconnect(VOID_T)
{
    return hwl_wf_station_disconnect();
}

OPERATE_RET wf_station_get_conn_ap_rssi(SCHAR_T* rssi)
{
    return any_null(rssi) ? OPRT_INVALID_PARM : hwl_wf_station_get_conn_ap_rssi(rssi);
}

OPERATE_RET wf_station_stat_get(WF_STATION_STAT_E* stat)
{
    return any_null(stat) ? OPRT_INVALID_PARM : hwl_wf_station_stat_get(stat);
}

OPERATE_RET wf_ap_start(const WF_AP_CFG_IF_S* cfg)
{
    return any_null(cfg) ? OPRT_INVALID_PARM : hwl_wf_ap_start(cfg);
}

OPERATE_RET wf_ap_stop(VOID_T)
{
    return hwl_wf_ap_stop();
}

OPERATE_RET wf_set_country_code(const CHAR_T* country_code)
{
    return hwl_wf_set_country_code(country_code);
}
