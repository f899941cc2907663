/*
 * Carries out device resets. gw_unregister, gw_unactive and gw_wifi_reset only post a copy of
 * their argument to a message id from the gateway control block. The matching handlers run later
 * from that message: they pick the next network-config state with gw_wifi_reset_decide, write the
 * work-status record to the store, then copy it to memory with set_gw_wsm, and reboot.
 * Unactivation and unregistration also notify the cloud and the callbacks and may clear the stored
 * credentials. Any failure before the reboot returns without rebooting.
 */
#include "device/enrol/gw_reset.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/queue/cmmod.h"
#include "cloud/api/gw_cloud_calls.h"
#include "device/enrol/enrol_hooks.h"
#include "device/enrol/gw_enrol.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "platform/reboot.h"

#include <cstring>

namespace
{

// The next nc_tp of methods 0, 1 and 3 (and of method 2 in the cases that
// follow them) for a reset type.
GW_NW_CFG_TP_T next_nc_tp(BYTE_T rst_tp, GW_NW_CFG_TP_T nc_tp, GW_WF_START_MODE start_mode)
{
    // Type 1 always gives AP config. Type 2 toggles: it gives AP config from smart config, and
    // also from GNC_FIN_SMART onwards under WF_START_AP_TOGGLE; otherwise it gives smart config.
    // Every other type gives smart config. For example, type 2 from GNC_AP_CFG under
    // WF_START_SMART_TOGGLE gives GNC_SMART_CFG.
    switch (rst_tp) {
    case 1:
        return GNC_AP_CFG;
    case 2:
        if (nc_tp == GNC_SMART_CFG || (nc_tp >= GNC_FIN_SMART && start_mode == WF_START_AP_TOGGLE)) {
            return GNC_AP_CFG;
        }
        return GNC_SMART_CFG;
    default:
        return GNC_SMART_CFG;
    }
}

// The reset type a device reset takes from wifi_start_mode.
BYTE_T reset_type_of(GW_WF_START_MODE start_mode)
{
    // Modes other than these three give type 0, which next_nc_tp turns into smart config.
    switch (start_mode) {
    case WF_START_AP_FIRST:
        return 1;
    case WF_START_AP_TOGGLE:
    case WF_START_SMART_TOGGLE:
        return 2;
    default:
        return 0;
    }
}

// Unactivation (target stat 1) and unregistration (target stat 0).
OPERATE_RET gw_reset(const GW_RESET_S& rst, BYTE_T target_stat)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // Any type other than GW_LOCAL_RESET, not only GW_REMOTE_UNACTIVE, counts as remote.
    const bool remote = rst.gw_rst_tp != GW_LOCAL_RESET;
    PR_NOTICE("gw reset called. tp:%d stat:%d", rst.gw_rst_tp, target_stat);
    if (gw->cbs.gw_status_cb != nullptr) {
        gw->cbs.gw_status_cb(0);
    }
    // The cloud is told only for a local reset with a valid WAN outside GWCM_SPCL_MODE. A failed
    // call is logged and the reset continues.
    if (get_gw_nw_status() == GNS_WAN_VALID && !remote && gw->mthd != GWCM_SPCL_MODE) {
        const OPERATE_RET op_ret = http_gw_reset();
        if (op_ret != OPRT_OK) {
            PR_ERR("gw_reset_by_gwid error:%d", op_ret);
        }
    }
    GW_WORK_STAT_MAG_S wsm;
    get_gw_wsm(&wsm);
    OPERATE_RET op_ret =
        gw_wifi_reset_decide(reset_type_of(gw->wifi_start_mode), remote ? TRUE : FALSE, &wsm);
    // Returning here leaves both the store and memory unchanged, and run_reset then skips the
    // callback and the reboot.
    if (op_ret != OPRT_OK) {
        PR_ERR("__wf_reset error:%d", op_ret);
        return op_ret;
    }
    // A local unactivation in method 2 keeps the credentials: the device
    // reconnects with them after its provisioning window.
    if (remote || gw->mthd != GWCM_SPCL_MODE) {
        std::memset(wsm.ssid, 0, sizeof(wsm.ssid));
        std::memset(wsm.passwd, 0, sizeof(wsm.passwd));
        std::memset(wsm.token, 0, sizeof(wsm.token));
        std::memset(wsm.region, 0, sizeof(wsm.region));
        std::memset(wsm.regist_key, 0, sizeof(wsm.regist_key));
        wsm.random = 0;
        wsm.stat = target_stat;
    }
    // The memory copy is updated only after the store write succeeds, so a failed write leaves
    // both in their old state.
    op_ret = wd_gw_wsm_write(&wsm);
    if (op_ret != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", op_ret);
        return op_ret;
    }
    set_gw_wsm(&wsm);
    PR_NOTICE("ipc db info reset");
    iot_gw_reset_cb();
    // Only unregistration deletes the device records. A failure here is logged and the reset still
    // reports OPRT_OK.
    if (target_stat == GW_UNREGISTERED) {
        op_ret = wd_dev_if_delete_all();
        if (op_ret != OPRT_OK) {
            PR_ERR("wd_dev_if_delete_all error:%d", op_ret);
        }
    }
    return OPRT_OK;
}

void run_reset(MESSAGE* msg, BYTE_T target_stat)
{
    // A missing or short message is treated as a local reset.
    GW_RESET_S rst = {GW_LOCAL_RESET};
    if (msg != nullptr && msg->pMsgData != nullptr && msg->msgDataLen >= sizeof(GW_RESET_S)) {
        std::memcpy(&rst, msg->pMsgData, sizeof(rst));
    }
    if (msg != nullptr) {
        // The payload is freed whether or not it was copied. rst already holds its bytes.
        Free(msg->pMsgData); // posted as a copy
    }
    const OPERATE_RET op_ret = gw_reset(rst, target_stat);
    if (op_ret != OPRT_OK) {
        PR_ERR("__gw_reset error:%d", op_ret);
        return;
    }
    const bool remote = rst.gw_rst_tp != GW_LOCAL_RESET;
    // Unactivation gives remote 1 and local 2; unregistration gives remote 3 and local 0. For
    // example, an unregistration from the cloud passes 3 to gw_reset_cb.
    const GW_RESET_TYPE_E type = target_stat == GW_REGISTERED ? (remote ? 1 : 2) : (remote ? 3 : 0);
    GW_CNTL_S* gw = get_gw_cntl();
    if (gw->cbs.gw_reset_cb != nullptr) {
        gw->cbs.gw_reset_cb(type);
    }
    plat_reboot();
}

} // namespace

OPERATE_RET gw_unregister(const GW_RESET_S* rst)
{
    if (rst == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return cmmod_post_msg_malloc(get_gw_cntl()->mid_gw_unregister, rst, sizeof(*rst));
}

OPERATE_RET gw_unactive(const GW_RESET_S* rst)
{
    if (rst == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return cmmod_post_msg_malloc(get_gw_cntl()->mid_gw_unactive, rst, sizeof(*rst));
}

OPERATE_RET gw_wifi_reset(BYTE_T type)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // Only the wifi reset checks is_init before posting.
    if (!gw->is_init) {
        return OPRT_COM_ERROR;
    }
    return cmmod_post_msg_malloc(gw->mid_wf_reset, &type, sizeof(type));
}

OPERATE_RET gw_wifi_reset_decide(BYTE_T rst_tp, BOOL_T remote, GW_WORK_STAT_MAG_S* wsm)
{
    const GW_CNTL_S* gw = get_gw_cntl();
    // Methods above GWCM_OLD_PROD are rejected and wsm is left untouched.
    if (gw->mthd > GWCM_OLD_PROD) {
        return OPRT_COM_ERROR;
    }
    if (gw->mthd != GWCM_SPCL_MODE) {
        wsm->nc_tp = next_nc_tp(rst_tp, wsm->nc_tp, gw->wifi_start_mode);
        return OPRT_OK;
    }
    GW_WORK_STAT_MAG_S stored = {};
    // In GWCM_SPCL_MODE the stored record, not the memory copy, supplies nc_tp and stat. A read
    // failure is passed back.
    const OPERATE_RET op_ret = wd_gw_wsm_read(&stored);
    if (op_ret != OPRT_OK) {
        return op_ret;
    }
    wsm->nc_tp = stored.nc_tp;
    wsm->stat = stored.stat;
    if (remote || stored.nc_tp <= GNC_AP_CFG) {
        wsm->nc_tp = next_nc_tp(rst_tp, stored.nc_tp, gw->wifi_start_mode);
        wsm->md = 0;
        return OPRT_OK;
    }
    // A configured device reset locally keeps its configuration and only
    // marks which provisioning its window opens next.
    const bool ap =
        rst_tp == 1 ||
        (rst_tp == 2 && (wsm->md == 1 || (gw->wifi_start_mode == WF_START_AP_TOGGLE && wsm->md == 0)));
    // md 2 opens AP next and md 1 smart. Under type 2 md flips: 1 becomes 2 and 2 becomes 1, while
    // 0 becomes 2 under WF_START_AP_TOGGLE and 1 otherwise.
    wsm->md = ap ? 2 : 1;
    return OPRT_OK;
}

VOID_T gw_wf_reset_msg(MESSAGE* msg)
{
    BYTE_T type = 0;
    if (msg != nullptr && msg->pMsgData != nullptr && msg->msgDataLen >= 1) {
        type = static_cast<BYTE_T*>(msg->pMsgData)[0];
    }
    if (msg != nullptr) {
        Free(msg->pMsgData); // posted as a copy
    }
    GW_WORK_STAT_MAG_S wsm;
    get_gw_wsm(&wsm);
    // A wifi reset is always local and never clears credentials or stat.
    OPERATE_RET op_ret = gw_wifi_reset_decide(type, FALSE, &wsm);
    if (op_ret != OPRT_OK) {
        PR_ERR("__wf_reset error:%d", op_ret);
        return;
    }
    op_ret = wd_gw_wsm_write(&wsm);
    if (op_ret != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", op_ret);
        return;
    }
    set_gw_wsm(&wsm);
    plat_reboot();
}

VOID_T gw_unactive_msg(MESSAGE* msg)
{
    run_reset(msg, GW_REGISTERED);
}

VOID_T gw_unregister_msg(MESSAGE* msg)
{
    run_reset(msg, GW_UNREGISTERED);
}
