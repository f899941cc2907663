// The provisioning ends of enrolment: the access point of provisioning, its
// finish, configuration by the application, and the hook table's entries.
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/net/wifi_intf.h"
#include "base/queue/cmmod.h"
#include "device/enrol/gw_enrol.h"
#include "device/enrol/gw_enrol_internal.h"
#include "device/prov/lan_pro.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Base name of the provisioning access point when gw_base.ap_ssid is empty; the network is then
// open, since the stored password is used only with a stored name.
constexpr const char* kDefaultApSsid = "Lumivale";

void stop_window_timers()
{
    GW_CNTL_S* gw = get_gw_cntl();
    // The short and long timers are stopped only in the low-power and special methods; in other
    // methods they are left alone.
    if (gw->mthd == GWCM_LOW_POWER || gw->mthd == GWCM_SPCL_MODE) {
        PR_NOTICE("lowpower or special mode stop tmm_short and tmm_long timer");
        cmmod_stop_tm_msg(gw->tmm_short);
        cmmod_stop_tm_msg(gw->tmm_long);
    }
}

} // namespace

namespace enrol
{

OPERATE_RET wf_ap_config()
{
    const GW_CNTL_S* gw = get_gw_cntl();
    WF_AP_CFG_IF_S cfg{};
    const std::string ssid = gw->gw_base.ap_ssid[0] != '\0' ? gw->gw_base.ap_ssid : kDefaultApSsid;
    const std::string passwd = gw->gw_base.ap_ssid[0] != '\0' ? gw->gw_base.ap_passwd : "";
    NW_MAC_S mac{};
    OPERATE_RET op_ret = wf_get_mac(WF_STATION, &mac);
    if (op_ret != OPRT_OK) {
        return op_ret;
    }
    // The SSID keeps room for the 5 characters of the MAC suffix.
    char name[WIFI_SSID_LEN + 1] = {};
    // The base is cut to WIFI_SSID_LEN - 5 characters so "-" and the last two station MAC bytes in
    // hex always fit; e.g. bytes 3A and 7F give "Lumivale-3A7F".
    std::snprintf(name, sizeof(name), "%.*s-%02X%02X", WIFI_SSID_LEN - 5, ssid.c_str(), mac.mac[4],
                  mac.mac[5]);
    cfg.s_len = static_cast<BYTE_T>(std::strlen(name));
    std::memcpy(cfg.ssid, name, cfg.s_len);
    if (!passwd.empty()) {
        // The password is cut to WIFI_PASSWD_LEN; a nonempty one selects WPA2-PSK.
        cfg.p_len = static_cast<BYTE_T>(passwd.size() < WIFI_PASSWD_LEN ? passwd.size() : WIFI_PASSWD_LEN);
        std::memcpy(cfg.passwd, passwd.data(), cfg.p_len);
        cfg.md = WAAM_WPA2_PSK;
    } else {
        cfg.md = WAAM_OPEN;
    }
    op_ret = wf_ap_start(&cfg);
    return op_ret;
}

} // namespace enrol

VOID_T gw_ap_nw_cfg_finish(const CHAR_T* ssid, const CHAR_T* passwd, const CHAR_T* token)
{
    // Copies bounded by the work state's sizes are taken before the access point stops; a token
    // longer than 16 characters arrives cut to 16.
    char s[GW_SSID_LEN + 1] = {};
    char p[GW_PASSWD_LEN + 1] = {};
    char t[16 + 1] = {};
    std::snprintf(s, sizeof(s), "%s", ssid != nullptr ? ssid : "");
    std::snprintf(p, sizeof(p), "%s", passwd != nullptr ? passwd : "");
    std::snprintf(t, sizeof(t), "%s", token != nullptr ? token : "");
    // If the access point cannot be stopped, the credentials are dropped and the LAN service is
    // left running.
    const OPERATE_RET op_ret = wf_ap_stop();
    if (op_ret != OPRT_OK) {
        PR_ERR("wf_ap_stop err:%d", op_ret);
        return;
    }
    stop_window_timers();
    // Stores the credentials as type 4 and hands the token on; its binding posts the connect step.
    gw_nw_cfg_finish(GNC_FIN_AP, s, p, t);
    lan_ap_nw_cfg_stop();
}

OPERATE_RET gw_wifi_user_cfg(const CHAR_T* ssid, const CHAR_T* passwd, const CHAR_T* token)
{
    if (token == nullptr || ssid == nullptr) {
        return OPRT_INVALID_PARM;
    }
    GW_CNTL_S* gw = get_gw_cntl();
    WF_WK_MD_E mode = WWM_STATION;
    wf_wk_mode_get(&mode);
    GW_WORK_STAT_MAG_S& wsm = gw->gw_wsm;
    // Smart provisioning is stopped while it runs, while the radio is in low power, or when a
    // finished type has md 1; access-point provisioning has its own stop.
    if (wsm.nc_tp == GNC_SMART_CFG || mode == WWM_LOWPOWER || (wsm.nc_tp >= GNC_FIN_SMART && wsm.md == 1)) {
        cmmod_post_msg(gw->mid_gw_nw_smt_cfg_stop, nullptr, 0);
    }
    if (wsm.nc_tp == GNC_AP_CFG) {
        cmmod_post_msg(gw->mid_gw_nw_ap_cfg_stop, nullptr, 0);
    }
    std::snprintf(wsm.ssid, sizeof(wsm.ssid), "%s", ssid);
    std::snprintf(wsm.passwd, sizeof(wsm.passwd), "%s", passwd != nullptr ? passwd : "");
    // Marked as connected before binding, so the normal token path applies and an empty token
    // gives -2; the credentials stay in memory even then.
    wsm.nc_tp = GNC_CONN_DONE;
    return gw_user_token_bind(token);
}

OPERATE_RET gw_wifi_modify_and_conn(const CHAR_T* ssid, const CHAR_T* passwd)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // Only an activated device takes new credentials here; they are stored before connecting, so
    // they survive a restart.
    if (get_gw_wsm_stat() != GW_ACTIVED) {
        return OPRT_COM_ERROR;
    }
    if (ssid == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::snprintf(gw->gw_wsm.ssid, sizeof(gw->gw_wsm.ssid), "%s", ssid);
    std::snprintf(gw->gw_wsm.passwd, sizeof(gw->gw_wsm.passwd), "%s", passwd != nullptr ? passwd : "");
    const OPERATE_RET op_ret = wd_gw_wsm_write(&gw->gw_wsm);
    if (op_ret != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", op_ret);
        return op_ret;
    }
    return cmmod_post_msg(gw->mid_gw_net_conn_set, nullptr, 0);
}

// The access-point provisioning: the access point and the LAN service that
// takes the credentials; its finish comes back through gw_ap_nw_cfg_finish.
VOID_T gw_nw_ap_cfg_msg(MESSAGE*)
{
    OPERATE_RET op_ret = wf_wk_mode_set(WWM_SOFTAP);
    // A wired link refuses the soft-AP mode; provisioning then ends without an error.
    if (op_ret == OPRT_WF_AP_NOT_NEEDED) {
        PR_NOTICE("wired link: no access point for provisioning");
        return;
    }
    if (op_ret == OPRT_OK) {
        op_ret = enrol::wf_ap_config();
    }
    if (op_ret != OPRT_OK) {
        PR_ERR("__wf_ap_config error:%d", op_ret);
        return;
    }
    // The LAN service calls gw_ap_nw_cfg_finish with the credentials it receives.
    op_ret = lan_ap_nw_cfg_start(gw_ap_nw_cfg_finish);
    if (op_ret != OPRT_OK) {
        PR_ERR("lan_ap_nw_cfg_start error:%d", op_ret);
    }
}

VOID_T gw_nw_ap_cfg_stop_msg(MESSAGE*)
{
    // Stops the window timers and the LAN service; the access point itself is not stopped here.
    stop_window_timers();
    lan_ap_nw_cfg_stop();
}

namespace
{

// Low power: no provisioning and no connection; the radio rests until the
// next start or an application call.
VOID_T gw_nw_lowpower_msg(MESSAGE*)
{
    const OPERATE_RET op_ret = wf_wk_mode_set(WWM_LOWPOWER);
    if (op_ret != OPRT_OK) {
        PR_ERR("wf_wk_mode_set error:%d", op_ret);
    }
}

} // namespace

VOID_T gw_enrol_fill_hooks(GW_CNTL_HOOKS_S* hooks)
{
    // Each entry is a message handler or timer callback the device core runs on cmmod; the first
    // three are defined in this file, the others are declared in gw_enrol_internal.h.
    hooks->gw_nw_lowpower_cb = gw_nw_lowpower_msg;
    hooks->gw_nw_ap_cfg_cb = gw_nw_ap_cfg_msg;
    hooks->gw_nw_ap_cfg_stop_cb = gw_nw_ap_cfg_stop_msg;
    hooks->wf_reset_cb = gw_wf_reset_msg;
    hooks->gw_net_conn_set_cb = gw_net_conn_set_msg;
    hooks->gw_actived_cb = gw_actived_msg;
    hooks->gw_unregister_cb = gw_unregister_msg;
    hooks->gw_unactive_cb = gw_unactive_msg;
    hooks->tmm_get_url_cfg_cb = gw_get_url_cfg_tm;
    hooks->tmm_gw_register_cb = gw_register_tm;
    hooks->tmm_gw_actv_cb = gw_actv_tm;
    hooks->tmm_gw_if_sync_cb = gw_if_sync_tm;
    hooks->tmm_rst_log_cb = gw_rst_log_tm;
    hooks->tmm_gw_ugcfg_cb = gw_ugcfg_tm;
    hooks->tmm_short_cb = gw_short_tm;
    hooks->tmm_long_cb = gw_long_tm;
}
