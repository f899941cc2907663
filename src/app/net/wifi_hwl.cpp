// The Wi-Fi hardware hooks the SDK calls through the wf_ layer, over the
// board's network tools.
#include "app/controller/app_state.h"
#include "app/media/sdk_status.h"
#include "app/net/net_addr.h"
#include "app/net/net_link.h"
#include "app/net/net_service.h"
#include "app/net/sniffer.h"
#include "app/net/wifi_files.h"
#include "app/net/wifi_scan.h"
#include "app/serial/serial_link.h"
#include "base/log/log.h"
#include "base/net/wifi_hwl_hooks.h"
#include "base/outside_text/log_esc.h"
#include "platform/device_path.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace
{

// scan is handed to the SDK by pointer and holds the latest scan until the next one overwrites it.
// channel keeps the last channel set, used when the radio's channel cannot be read.
struct WifiHwl {
    std::mutex scan_lock; // the scan list is shared by every caller
    AP_IF_S scan[WIFI_SCAN_MAX_AP] = {};
    UINT_T scan_count = 0;
    std::atomic<BYTE_T> channel{1};
};

WifiHwl& hwl()
{
    static WifiHwl h;
    return h;
}

bool wired_mode()
{
    // ConnectType 1 is set by the network service's switch to wired; any other value counts as
    // Wi-Fi.
    return RAVU_APP_State()->ConnectType == 1;
}

std::string cstr(const BYTE_T* p, size_t len)
{
    // strnlen stops at len, so a field without a NUL is cut at its size rather than read past.
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), len));
}

// Scans into the shared list; the caller holds scan_lock.
OPERATE_RET scan_locked(WifiHwl& h)
{
    // Cleared first, so a failed scan leaves an empty list behind the pointer callers receive.
    h.scan_count = 0;
    std::string out;
    if (NetExec({"iwlist", NET_WIFI_IF, "scan"}, &out) < 0) {
        PR_ERR("popen fails");
        return OPRT_COM_ERROR;
    }
    // wifi_scan_parse writes at most WIFI_SCAN_MAX_AP entries and returns how many.
    h.scan_count = wifi_scan_parse(out, h.scan, WIFI_SCAN_MAX_AP);
    PR_DEBUG("WIFI Scan AP Begin");
    for (UINT_T i = 0; i < h.scan_count; ++i) {
        const AP_IF_S& a = h.scan[i];
        PR_DEBUG("index:%u bssid:%02X-%02X-%02X-%02X-%02X-%02X RSSI:%d SSID:%s", i, a.bssid[0], a.bssid[1],
                 a.bssid[2], a.bssid[3], a.bssid[4], a.bssid[5], a.rssi,
                 log_esc(reinterpret_cast<const char*>(a.ssid)).s);
    }
    PR_DEBUG("WIFI Scan AP End");
    return OPRT_OK;
}

bool parse_mac(const std::string& out, NW_MAC_S* mac)
{
    const size_t at = out.find("HWaddr ");
    if (at == std::string::npos) {
        return false;
    }
    unsigned int b[6] = {};
    // 7 skips "HWaddr ". All six %2x fields must match, so HWaddr 00:11:22:33:44:55 gives six
    // bytes and a shorter address fails.
    if (std::sscanf(out.c_str() + at + 7, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5]) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        mac->mac[i] = static_cast<BYTE_T>(b[i]);
    }
    return true;
}

} // namespace

OPERATE_RET hwl_wf_all_ap_scan(AP_IF_S** ap_ary, UINT_T* num)
{
    if (ap_ary == nullptr || num == nullptr) {
        return OPRT_INVALID_PARM;
    }
    WifiHwl& h = hwl();
    std::lock_guard<std::mutex> guard(h.scan_lock);
    // The list pointer and count are handed out even when the scan fails, with count 0 in that
    // case.
    const OPERATE_RET rc = scan_locked(h);
    *ap_ary = h.scan;
    *num = h.scan_count;
    return rc;
}

OPERATE_RET hwl_wf_assign_ap_scan(const CHAR_T* ssid, AP_IF_S** ap)
{
    if (ssid == nullptr || ap == nullptr) {
        return OPRT_INVALID_PARM;
    }
    WifiHwl& h = hwl();
    std::lock_guard<std::mutex> guard(h.scan_lock);
    *ap = nullptr;
    const OPERATE_RET rc = scan_locked(h);
    if (rc != OPRT_OK) {
        return rc;
    }
    const AP_IF_S* hit = wifi_scan_find(h.scan, h.scan_count, ssid);
    if (hit == nullptr) {
        return OPRT_COM_ERROR;
    }
    *ap = const_cast<AP_IF_S*>(hit);
    return OPRT_OK;
}

OPERATE_RET hwl_wf_release_ap(AP_IF_S* /*ap*/)
{
    return OPRT_OK; // the list is static
}

OPERATE_RET hwl_wf_set_cur_channel(const BYTE_T chan)
{
    // The channel is remembered even when iwconfig fails.
    NetExec({"iwconfig", NET_WIFI_IF, "channel", std::to_string(chan)});
    hwl().channel = chan;
    PR_DEBUG("WIFI Set Channel:%d ", chan);
    return OPRT_OK;
}

OPERATE_RET hwl_wf_get_cur_channel(BYTE_T* chan)
{
    if (chan == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::string out;
    unsigned int ch = 0;
    const size_t at =
        NetExec({"iwlist", NET_WIFI_IF, "channel"}, &out) >= 0 ? out.find(" (Channel ") : std::string::npos;
    // 10 skips " (Channel ", so from "... (Channel 6)" ch is 6. A failed run, a missing field or a
    // value over 255 falls back to the last channel set, which starts at 1.
    if (at != std::string::npos && std::sscanf(out.c_str() + at + 10, "%u", &ch) == 1 && ch <= 255) {
        *chan = static_cast<BYTE_T>(ch);
    } else {
        *chan = hwl().channel;
    }
    PR_DEBUG("WIFI Get Curr Channel:%d ", *chan);
    return OPRT_OK;
}

OPERATE_RET hwl_wf_sniffer_set(const BOOL_T en, const SNIFFER_CALLBACK cb)
{
    return SnifferSet(en, cb);
}

OPERATE_RET hwl_wf_get_ip(const WF_IF_E wf, NW_IP_S* ip)
{
    if (ip == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (wf == WF_AP) {
        // The address the access point is given (NetApBringUp).
        const std::string ap = wifi_ap_ip();
        std::snprintf(ip->ip, sizeof(ip->ip), "%s", ap.c_str());
        std::snprintf(ip->mask, sizeof(ip->mask), "%s", WIFI_AP_MASK);
        // The gateway handed out is the access point's own address, matching the udhcpd router
        // line.
        std::snprintf(ip->gw, sizeof(ip->gw), "%s", ap.c_str());
        return OPRT_OK;
    }
    NW_IP_S found;
    // The link the device actually has: after the cable returns the service
    // stays on Wi-Fi for its five passes, while the wired port already
    // carries the device's address (the network status and the MQTT permit
    // read this).
    if (!wired_mode() && NetWiredLink() == 1 && hwl_get_local_ip_info(NET_WIRED_IF, &found) == OPRT_OK) {
        *ip = found;
        return OPRT_OK;
    }
    // When the lookup fails, ip keeps what the caller passed and OPRT_OK is still returned.
    if (hwl_get_local_ip_info(wired_mode() ? NET_WIRED_IF : NET_WIFI_IF, &found) == OPRT_OK) {
        *ip = found;
    }
    return OPRT_OK;
}

OPERATE_RET hwl_wf_get_mac(const WF_IF_E /*wf*/, NW_MAC_S* mac)
{
    if (mac == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const bool wired = wired_mode();
    std::string out;
    // The MAC comes from the HWaddr field that ifconfig prints for the current link's interface.
    if (NetExec({"ifconfig", wired ? NET_WIRED_IF : NET_WIFI_IF}, &out) < 0 || !parse_mac(out, mac)) {
        PR_ERR("no hardware address in the output of ifconfig");
        return OPRT_COM_ERROR;
    }
    APP_STATE_S* st = RAVU_APP_State();
    // On Wi-Fi the MAC's last two bytes are kept in the device state and sent with SendSSID. On
    // wired both bytes are cleared, as hwl_bnw_get_mac does.
    st->DeviceState.WifiSSID[0] = wired ? 0 : mac->mac[4];
    st->DeviceState.WifiSSID[1] = wired ? 0 : mac->mac[5];
    if (!wired) {
        (void)SendSSID(mac->mac[4], mac->mac[5]);
    }
    PR_DEBUG("WIFI Get MAC %02X-%02X-%02X-%02X-%02X-%02X", mac->mac[0], mac->mac[1], mac->mac[2], mac->mac[3],
             mac->mac[4], mac->mac[5]);
    return OPRT_OK;
}

OPERATE_RET hwl_wf_set_mac(const WF_IF_E /*wf*/, const NW_MAC_S* /*mac*/)
{
    PR_DEBUG("WIFI Set MAC");
    return OPRT_OK;
}

OPERATE_RET hwl_wf_wk_mode_set(const WF_WK_MD_E mode)
{
    PR_DEBUG("hwl_wf_wk_mode_set");
    NetExec({"ifconfig", NET_WIFI_IF, "up"});
    // Any other mode only brings the interface up and leaves its mode as it was.
    const char* name = mode == WWM_STATION   ? "Managed"
                       : mode == WWM_SOFTAP  ? "Master"
                       : mode == WWM_SNIFFER ? "Monitor"
                                             : nullptr;
    if (name != nullptr) {
        // The mode is changed with the interface down and brought up afterwards.
        NetExec({"ifconfig", NET_WIFI_IF, "down"});
        NetExec({"iwconfig", NET_WIFI_IF, "mode", name});
        NetExec({"ifconfig", NET_WIFI_IF, "up"});
    }
    PR_DEBUG("WIFI Set Mode %d", mode);
    // The access point is refused on a wired link (hwl_wf_ap_start): say so
    // here, so provisioning does not take its refusal for a fault.
    if (mode == WWM_SOFTAP && wired_mode()) {
        return OPRT_WF_AP_NOT_NEEDED;
    }
    return OPRT_OK;
}

OPERATE_RET hwl_wf_wk_mode_get(WF_WK_MD_E* mode)
{
    if (mode == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::string out;
    NetExec({"iwconfig", NET_WIFI_IF}, &out);
    const size_t at = out.find("Mode:");
    // 5 skips "Mode:", and the prefix is matched without regard to case. A failed run, a missing
    // field or any other mode reads as station.
    const char* m = at == std::string::npos ? "" : out.c_str() + at + 5;
    *mode = strncasecmp(m, "Master", 6) == 0    ? WWM_SOFTAP
            : strncasecmp(m, "Monitor", 7) == 0 ? WWM_SNIFFER
                                                : WWM_STATION;
    return OPRT_OK;
}

OPERATE_RET hwl_wf_station_connect(const CHAR_T* ssid, const CHAR_T* passwd)
{
    // Taken once after each sniffer disable: the first connect after provisioning signals receipt
    // and waits 1 s.
    if (SnifferTakeStopped()) {
        IPC_APP_Notify_LED_Sound_Status_CB(IPC_REV_WIFI_CFG);
        NetSleepMs(1000);
    }
    IPC_APP_Notify_LED_Sound_Status_CB(IPC_CONNECTING_WIFI);
    const size_t len = ssid == nullptr ? 0 : std::strlen(ssid);
    PR_DEBUG("ssid %zu", len);
    // A null or empty SSID only stops the access point and pauses; nothing is stored.
    if (len == 0) {
        NetExec({"killall", "hostapd"});
        PR_DEBUG("get bind info ...");
        NetSleepMs(2000);
        return OPRT_OK;
    }
    // The credentials are stored first (cut at 127 characters) and the file is built from the
    // stored copies, so it matches what later switches to Wi-Fi use. In wired mode only the store
    // happens.
    SaveWifiInfo(ssid, passwd);
    if (!wired_mode()) {
        PR_DEBUG("get wifi info ...%s %s", log_esc(ssid).s, "******");
        std::string text;
        if (wifi_wpa_conf_text(NetStaSsid(), NetStaPwd(), &text) != 0 ||
            wifi_write_conf(WPA_CONF_PATH, text) != 0) {
            return OPRT_COM_ERROR;
        }
        APP_STATE_S* st = RAVU_APP_State();
        {
            // NetDetlock keeps the network thread's pass from switching links during the roughly
            // 12 s of this sequence.
            std::lock_guard<std::mutex> guard(st->NetDetlock);
            NetExec({"umount", plat_device_path("/mnt")});
            NetExec({"killall", "hostapd"});
            // The wired port stays down while the supplicant starts in the background, and the 8 s
            // pause comes before udhcpc asks for an address on wlan0.
            NetExec({"ifconfig", NET_WIRED_IF, "down"});
            NetExec({plat_device_path("/wpa_supplicant"), "-B", "-Dwext", "-iwlan0", "-c",
                     plat_device_path(WPA_CONF_PATH)},
                    nullptr, TRUE);
            NetSleepMs(8000);
            NetExec({"udhcpc", "-iwlan0", "-R"});
            NetExec({"ifconfig", NET_WIRED_IF, "up"});
            NetSleepMs(4000);
        }
        st->gFlagWifiStatus = 1;
    }
    NetSleepMs(2000);
    return OPRT_OK;
}

OPERATE_RET hwl_wf_station_disconnect(VOID_T)
{
    PR_DEBUG("STA Disconn AP");
    return OPRT_OK;
}

OPERATE_RET hwl_wf_station_get_conn_ap_rssi(SCHAR_T* rssi)
{
    if (rssi == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Wired links report 100. On Wi-Fi the value from iwconfig's quality line is clamped at 0 from
    // below.
    INT_T r = 100;
    if (!wired_mode()) {
        std::string out;
        NetExec({"iwconfig", NET_WIFI_IF}, &out);
        r = wifi_quality_rssi(out);
        r = r < 0 ? 0 : r;
    }
    *rssi = static_cast<SCHAR_T>(r);
    PR_DEBUG("Get Conn AP RSSI:%d", r);
    return OPRT_OK;
}

OPERATE_RET hwl_wf_station_stat_get(WF_STATION_STAT_E* stat)
{
    if (stat == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *stat = WSS_GOT_IP;
    return OPRT_OK;
}

OPERATE_RET hwl_wf_ap_start(const WF_AP_CFG_IF_S* cfg)
{
    // Refused on a wired link; hwl_wf_wk_mode_set has already answered OPRT_WF_AP_NOT_NEEDED for
    // this case.
    if (cfg == nullptr || wired_mode()) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("Start AP SSID:%d ", cfg->chan);
    // s_len is capped at WIFI_SSID_LEN, and the SSID is cut at the first NUL.
    const std::string ssid = cstr(cfg->ssid, std::min<size_t>(cfg->s_len, WIFI_SSID_LEN));
    std::string text;
    // cfg->chan is 0-based, so chan 0 is written as channel 1. The text is built here only to
    // check the SSID before it is stored; NetApBringUp builds and writes it again.
    if (wifi_hostapd_conf_text(ssid, cfg->chan + 1, &text) != 0) {
        return OPRT_COM_ERROR;
    }
    NetSetApSsid(ssid);
    if (NetApBringUp(ssid, cfg->chan + 1) != 0) {
        return OPRT_COM_ERROR;
    }
    RAVU_APP_State()->gFlagWifiStatus = 1;
    return OPRT_OK;
}

OPERATE_RET hwl_wf_ap_stop(VOID_T)
{
    if (wired_mode()) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("Stop AP ");
    NetExec({"killall", "hostapd"});
    NetExec({"killall", "udhcpd"});
    // The unpacked daemon is removed after it is killed; NetApBringUp unpacks it again on each
    // start.
    const std::string daemon = plat_device_path("/hostapd");
    PR_DEBUG("Exec Cmd:unlink %s ", daemon.c_str());
    (void)::unlink(daemon.c_str());
    NetExec({"ifconfig", NET_WIRED_IF, "down"});
    // WifiMode 2 is station mode, the value the network service's switches check.
    RAVU_APP_State()->WifiMode = 2;
    return OPRT_OK;
}

OPERATE_RET hwl_wf_set_country_code(const CHAR_T* country_code)
{
    // The code is only logged.
    PR_DEBUG("Set Country Code:%s ", log_esc(country_code == nullptr ? "" : country_code).s);
    return OPRT_OK;
}
