// Where offers come from (the MQTT upgrade request and the silent check),
// the pre-upgrade callback, and the version update. Neither source puts the
// device in its upgrade state: the download does, once the file host answers
// with the image (a sub-device's request keeps its own state 4).
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"
#include "base/queue/cmmod.h"
#include "base/util/json_ptr.h"
#include "base/util/str_util.h"
#include "cloud/api/gw_cloud_calls.h"
#include "device/jobs/gw_upgrade.h"
#include "device/jobs/gw_upgrade_memory.h"
#include "device/jobs/gw_upgrade_offer.h"
#include "device_core/dev_cntl.h"
#include "device_core/upgrade_state.h"
#include "device_core/ws_db.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

namespace
{

// Re-arm periods of the silent check: 5 s while the WAN is down, 6 h after an error or when there
// is no offer, and 2 h once an offer was parsed, whether it was held back or passed on.
constexpr TIME_MS kNoCloudMs = 5000;
constexpr TIME_MS kNoOfferMs = 21600000; // 6 h
constexpr TIME_MS kOfferMs = 7200000;    // 2 h
constexpr TIME_MS kIfSyncMs = 1000;

// The device's own offer goes to the application.
void offer_to_application(const FW_UG_S& fw)
{
    // With no application callback the offer is dropped without a log.
    GW_CNTL_S* gw = get_gw_cntl();
    if (gw->cbs.gw_ug_cb != nullptr) {
        gw->cbs.gw_ug_cb(&fw);
    }
}

// Runs on "cmmod" with the record that gw_get_upgrd_if posted, and frees it on every path after
// the null check. An empty dev_id asks for the device's own offer; any other value asks for that
// sub-device's offer.
VOID_T get_upgrd_if_msg(MESSAGE* msg)
{
    auto* ug = static_cast<GW_UG_MAG_S*>(msg->pMsgData);
    if (ug == nullptr) {
        return;
    }
    const bool self = ug->dev_id[0] == '\0';
    cJSON* raw = nullptr;
    OPERATE_RET rc =
        self ? http_gw_chk_upgd_info_v42(ug->tp, &raw) : http_dev_chk_upgd_info_v42(ug->dev_id, ug->tp, &raw);
    // The reply is wrapped even when the call failed, so whatever it holds is freed on each
    // return.
    CjsonPtr result(raw);
    if (rc != OPRT_OK) {
        if (self) {
            PR_ERR("http_gw_check_upgrade_info error:%d", rc);
        } else {
            PR_ERR("http_device_check_upgrade_info_by_devid %s error:%d", log_esc(ug->dev_id).s, rc);
        }
    } else if (gw_upgrade_offer_parse(result.get(), FALSE, &ug->ug, nullptr) != OPRT_OK) {
        char* text = cJSON_PrintUnformatted(result.get());
        PR_ERR("data format error:%s", log_esc(text != nullptr ? text : "null").s);
        cJSON_free(text);
        rc = OPRT_INVALID_PARM;
        PR_ERR("__qz_httpc_err_proc error:%d", rc);
    }
    // A failed query or reply reports status 4 to the cloud for the device or sub-device. Only a
    // sub-device's upgrade state ends here; the device's own state is left alone.
    if (rc != OPRT_OK) {
        const OPERATE_RET st = self ? http_gw_update_upgrade_status_v41(ug->tp, UG_STAT_FAILED)
                                    : http_dev_update_upgd_stat_v41(ug->dev_id, ug->tp, UG_STAT_FAILED);
        if (st != OPRT_OK) {
            PR_ERR("update upgrade-status fails %d", st);
        }
        if (!self) {
            upgrade_state_download_ended();
        }
        Free(ug);
        return;
    }
    PR_DEBUG("fw_hmac: %s", log_esc(ug->ug.fw_hmac).s);
    PR_DEBUG("sw_ver: %s", log_esc(ug->ug.sw_ver).s);
    PR_DEBUG("fw_url: %s", log_esc(ug->ug.fw_url).s);
    PR_DEBUG("file_size: %u", ug->ug.file_size);
    // The cloud's type number is mapped to the local device type before the callbacks see the
    // offer.
    ug->ug.tp = get_local_dev_tpye(ug->tp);
    PR_DEBUG("cloud ug_mag->tp:%d local:%d", ug->tp, ug->ug.tp);
    if (self) {
        // A stored offer only (the failed ones wait in the silent check):
        // the request comes from the user, who may try again.
        if (!gw_upgrade_offer_stored_before(&ug->ug)) {
            offer_to_application(ug->ug);
        }
    } else if (get_gw_cntl()->cbs.dev_ug_cb != nullptr) {
        get_gw_cntl()->cbs.dev_ug_cb(ug->dev_id, &ug->ug);
    }
    Free(ug);
}

// Each path re-arms its own one-shot timer, so the check keeps recurring on its own until the
// timer is stopped elsewhere.
VOID_T silent_check_tm(TM_MSG_S* tm)
{
    if (get_gw_nw_status() != GNS_WAN_VALID) {
        cmmod_start_tm_msg(tm, kNoCloudMs, TIMER_ONCE);
        return;
    }
    cJSON* raw = nullptr;
    const OPERATE_RET rc = http_get_self_fm_ug_info(nullptr, &raw);
    CjsonPtr result(raw);
    if (rc != OPRT_OK) {
        PR_ERR("post msg error:%d", rc);
        cmmod_start_tm_msg(tm, kNoOfferMs, TIMER_ONCE);
        return;
    }
    // A reply that is not an object means no firmware is on offer.
    if (!cJSON_IsObject(result.get())) {
        PR_NOTICE("silent get gw firmware,no firmware available");
        cmmod_start_tm_msg(tm, kNoOfferMs, TIMER_ONCE);
        return;
    }
    FW_UG_S fw = {};
    INT_T cloud_tp = 0;
    if (gw_upgrade_offer_parse(result.get(), TRUE, &fw, &cloud_tp) != OPRT_OK) {
        PR_ERR("http_get_self_fm_ug_info failed");
        cmmod_start_tm_msg(tm, kNoOfferMs, TIMER_ONCE);
        return;
    }
    PR_NOTICE("silent get gw firmware");
    PR_DEBUG("ug_mag->ug.fw_hmac  = %s.", log_esc(fw.fw_hmac).s);
    PR_DEBUG("ug_mag->ug.sw_ver  = %s.", log_esc(fw.sw_ver).s);
    PR_DEBUG("ug_mag->ug.fw_url  = %s.", log_esc(fw.fw_url).s);
    PR_DEBUG("ug_mag->ug.file_size  = %d.", fw.file_size);
    fw.tp = get_local_dev_tpye(cloud_tp);
    // An offer that was already stored, or that is still in its back-off, is not passed on. It is
    // looked at again at the next check.
    if (!gw_upgrade_offer_allowed(&fw)) {
        cmmod_start_tm_msg(tm, kOfferMs, TIMER_ONCE);
        PR_NOTICE("silent get gw firmware finish");
        return;
    }
    offer_to_application(fw);
    cmmod_start_tm_msg(tm, kOfferMs, TIMER_ONCE);
    PR_NOTICE("silent get gw firmware finish");
}

void start_if_sync()
{
    GW_CNTL_S* gw = get_gw_cntl();
    // A one-shot 1 s timer that starts the sync of the gateway description.
    cmmod_start_tm_msg(gw->tmm_gw_if_sync, kIfSyncMs, TIMER_ONCE);
}

// Stores ver in field when it differs (without case); true when it did.
bool take_version(CHAR_T* field, size_t cap, const CHAR_T* ver)
{
    // The comparison ignores case: "1.0.0A" over "1.0.0a" counts as unchanged and nothing is
    // written. snprintf truncates a version longer than the field.
    if (strcasecmp(field, ver) == 0) {
        return false;
    }
    std::snprintf(field, cap, "%s", ver);
    return true;
}

} // namespace

// Only a description with abi 0 is updated. The pairs are soc (tp 0, type 0), mcu (tp 1, type 1)
// and soc on an mcu device (tp 1, type 0). Any other pair changes nothing but still returns 0.
OPERATE_RET gw_update_version(BYTE_T type, const CHAR_T* ver)
{
    GW_CNTL_S* gw = get_gw_cntl();
    if (!gw->is_init) {
        return OPRT_COM_ERROR;
    }
    if (ver == nullptr || is_valid_version(ver) == 0) {
        PR_ERR("invalid version format:%s", log_esc(ver != nullptr ? ver : "null").s);
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("gw upgrade module version. type:%d ver:%s", type, log_esc(ver).s);
    PR_DEBUG("gw_cntl.gw_if.tp:%d", gw->gw_if.tp);
    PR_DEBUG("gw_cntl.gw_if.abi:%d", gw->gw_if.abi);
    bool changed = false;
    if (gw->gw_if.abi == 0) {
        GW_DESC_IF_S& d = gw->gw_if;
        if (d.tp == 0 && type == 0) {
            PR_NOTICE("soc solution. upgrade soc sw_ver:%s %s", log_esc(d.sw_ver).s, log_esc(ver).s);
            changed = take_version(d.sw_ver, sizeof d.sw_ver, ver);
        } else if (d.tp == 1 && type == 1) {
            PR_NOTICE("mcu-dev solution. upgrade mcu sw_ver:%s %s", log_esc(d.dev_sw_ver).s, log_esc(ver).s);
            changed = take_version(d.dev_sw_ver, sizeof d.dev_sw_ver, ver);
        } else if (d.tp == 1 && type == 0) {
            PR_NOTICE("mcu-dev solution. upgrade soc sw_ver:%s %s", log_esc(d.sw_ver).s, log_esc(ver).s);
            changed = take_version(d.sw_ver, sizeof d.sw_ver, ver);
        }
    }
    if (changed) {
        gw->gw_if.sync = TRUE;
        // A failed write is only logged: the version stays changed in memory, the sync still
        // starts and 0 is returned.
        const OPERATE_RET rc = wd_gw_desc_if_write(&gw->gw_if);
        if (rc != OPRT_OK) {
            PR_ERR("wd_gw_desc_if_write error:%d", rc);
        }
        start_if_sync();
    } else if (gw->gw_if.sync) {
        start_if_sync();
    }
    return OPRT_OK;
}

VOID_T gw_upgrade_fill_hooks(GW_CNTL_HOOKS_S* hooks)
{
    if (hooks == nullptr) {
        return;
    }
    hooks->get_upgrd_if_cb = get_upgrd_if_msg;
    hooks->tmm_gw_fw_ug_cb = silent_check_tm;
}
