// The enrolment chain on "cmmod": connect, address, register, activation and
// the activated step.
#include "base/log/log.h"
#include "base/net/wifi_intf.h"
#include "base/outside_text/log_esc.h"
#include "base/queue/cmmod.h"
#include "base/time/uni_time.h"
#include "cloud/api/cloud_api.h"
#include "cloud/api/gw_active.h"
#include "cloud/api/gw_url_cfg.h"
#include "device/enrol/enrol_hooks.h"
#include "device/enrol/gw_enrol.h"
#include "device/enrol/gw_enrol_internal.h"
#include "device/enrol/gw_reset.h"
#include "device/jobs/cloud_jobs.h"
#include "device/mqc/mqc_app.h"
#include "device/prov/lan_pro.h"
#include "device_core/dev_cntl.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"

#include <cJSON.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// The count runs 0 to 80 with a retry each round, so the 82nd network-less round in a row gives up
// with EXT_REG_FAIL.
constexpr BYTE_T kNoNetworkRounds = 81;
// The 10th consecutive failed address lookup arms no retry and sets EXT_REG_FAIL.
constexpr BYTE_T kUrlFailLimit = 10;
// The 20th consecutive counted activation failure sets EXT_REG_FAIL, ahead of the already-bound
// check.
constexpr BYTE_T kActvFailLimit = 20;
constexpr TIME_MS kStepRetryMs = 1000;

// The member's text, or null when it is absent or not a string.
const char* member_text(const cJSON* result, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(result, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The result's member names only: its values hold the device's keys.
std::string member_names(const cJSON* result)
{
    std::string names = "[";
    // A null result or one without members gives "[]"; e.g. members devId and schema give
    // "[devId,schema]".
    for (const cJSON* c = result != nullptr ? result->child : nullptr; c != nullptr; c = c->next) {
        if (names.size() > 1) {
            names += ",";
        }
        names += c->string != nullptr ? c->string : "?";
    }
    return names + "]";
}

// Copies into a fixed array, cut to N - 1 characters and always terminated.
template <size_t N> void copy_text(CHAR_T (&dst)[N], const char* src)
{
    std::snprintf(dst, N, "%s", src);
}

// The credentials and token handed over are stored with the work state before
// the cloud is asked to activate: a power cut anywhere in activation then
// restarts into activation again instead of back into provisioning.
bool store_handed_over(const GW_CNTL_S& gw)
{
    GW_WORK_STAT_MAG_S wsm = gw.gw_wsm;
    // Only the stored copy gets md 0 in the special method; the running md stays.
    if (gw.mthd == GWCM_SPCL_MODE) {
        wsm.md = 0;
    }
    const OPERATE_RET op_ret = wd_gw_wsm_write(&wsm);
    if (op_ret != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", op_ret);
        return false;
    }
    return true;
}

} // namespace

namespace enrol
{

// All five of secKey, localKey, devId, schemaId and schema must be strings, or nothing is stored.
// A later failure returns false with earlier writes kept and the state not activated; only a full
// run posts the activated step.
bool store_activation(const cJSON* result)
{
    GW_CNTL_S* gw = get_gw_cntl();
    const char* sec_key = member_text(result, "secKey");
    const char* local_key = member_text(result, "localKey");
    const char* dev_id = member_text(result, "devId");
    const char* schema_id = member_text(result, "schemaId");
    const char* schema = member_text(result, "schema");
    if (sec_key == nullptr || local_key == nullptr || dev_id == nullptr || schema_id == nullptr ||
        schema == nullptr) {
        ++counters().actv_incomplete;
        PR_ERR("data format error:%s", log_esc(member_names(result).c_str()).s);
        return false;
    }
    // Virtual and entity-attached devices alone get the schema id, the cloud bind, the stored
    // schema and the local bind of themselves.
    const bool single = gw->gw_if.abi == GW_VIRTUAL || gw->gw_if.abi == GW_ENTITY_ATTH_DEV;
    OPERATE_RET op_ret = OPRT_OK;
    if (single) {
        copy_text(gw->gw_if.schema_id, schema_id);
        op_ret = gw_single_dev_bind();
        if (op_ret != OPRT_OK) {
            PR_ERR("__gw_single_dev_bind error:%d", op_ret);
            return false;
        }
    }
    copy_text(gw->gw_if.id, dev_id);
    op_ret = wd_gw_desc_if_write(&gw->gw_if);
    if (op_ret != OPRT_OK) {
        PR_ERR("wd_gw_desc_if_write error:%d", op_ret);
        return false;
    }
    if (single) {
        op_ret = wd_dev_schema_write(gw->gw_if.schema_id, schema);
        if (op_ret != OPRT_OK) {
            PR_ERR("wd_dev_schema_write error:%d", op_ret);
            return false;
        }
        DEV_DESC_IF_S d{};
        // Built from the description just written, so it carries the new id.
        copy_text(d.id, gw->gw_if.id);
        copy_text(d.sw_ver, gw->gw_if.dev_sw_ver);
        copy_text(d.schema_id, gw->gw_if.schema_id);
        copy_text(d.product_key, gw->gw_if.product_key);
        d.tp = gw->gw_if.tp;
        d.bind = TRUE;
        op_ret = gw_lc_bind_device(&d, schema);
        if (op_ret != OPRT_OK) {
            PR_ERR("__gw_lc_bind_device error:%d", op_ret);
            return false;
        }
    }
    copy_text(gw->gw_actv.key, sec_key);
    copy_text(gw->gw_actv.local_key, local_key);
    // Handed over before the keys are stored; a missing skill result arrives as null.
    iot_gw_skill_result_cb(member_text(result, "skillResult"));
    op_ret = wd_gw_actv_if_write(&gw->gw_actv);
    if (op_ret != OPRT_OK) {
        PR_ERR("wd_gw_actv_if_write error:%d", op_ret);
        return false;
    }
    // Stores the activated state and gives the application status 1, before the activated step
    // gives status 3.
    op_ret = set_gw_active(GW_ACTIVED);
    if (op_ret != OPRT_OK) {
        return false;
    }
    cmmod_post_msg(gw->mid_gw_actived, nullptr, 0);
    return true;
}

Counters& counters()
{
    // One counter set for the whole process, created on first use.
    static Counters c;
    return c;
}

OPERATE_RET start_once(TM_MSG_S* tm, TIME_MS ms)
{
    const OPERATE_RET op_ret = cmmod_start_tm_msg(tm, ms, TIMER_ONCE);
    if (op_ret != OPRT_OK) {
        PR_ERR("cmmod_start_tm_msg error:%d", op_ret);
    }
    return op_ret;
}

} // namespace enrol

OPERATE_RET set_gw_active(BYTE_T stat)
{
    if (stat != GW_ACTIVED) {
        return OPRT_INVALID_PARM;
    }
    GW_CNTL_S* gw = get_gw_cntl();
    // The running stat changes before the write, so a failed write leaves it activated in memory
    // only.
    set_gw_wsm_stat(GW_ACTIVED);
    if (gw->mthd == GWCM_SPCL_MODE) {
        gw->gw_wsm.md = 0;
    }
    const OPERATE_RET op_ret = wd_gw_wsm_write(&gw->gw_wsm);
    if (op_ret != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", op_ret);
        return op_ret;
    }
    if (gw->cbs.gw_status_cb != nullptr) {
        gw->cbs.gw_status_cb(1);
    }
    return OPRT_OK;
}

VOID_T gw_net_conn_set_msg(MESSAGE*)
{
    GW_CNTL_S* gw = get_gw_cntl();
    OPERATE_RET op_ret = OPRT_OK;
    // With ap_start the provisioning access point stays up beside the station; a failing mode
    // change skips the access point and ends at the error below.
    if (gw->ap_start) {
        op_ret = wf_wk_mode_set(WWM_STATIONAP);
        if (op_ret == OPRT_OK) {
            op_ret = enrol::wf_ap_config();
            if (op_ret != OPRT_OK) {
                PR_ERR("__wf_ap_config error:%d", op_ret);
                return;
            }
        }
    } else {
        op_ret = wf_wk_mode_set(WWM_STATION);
    }
    if (op_ret != OPRT_OK) {
        PR_ERR("wf_wk_mode_set error:%d", op_ret);
        return;
    }
    // Smart provisioning is told to stop every time, whatever is running.
    cmmod_post_msg(gw->mid_gw_nw_smt_cfg_stop, nullptr, 0);
    set_gw_wsm_nc_tp(GNC_CONN_DONE);
    op_ret = wf_station_connect(gw->gw_wsm.ssid, gw->gw_wsm.passwd);
    // A router not found does not end the step: the LAN service starts and the address lookup is
    // armed, which then waits for the network.
    if (op_ret == OPRT_WF_NOT_FIND_ASS_SSID) {
        PR_ERR("wf_station_connect has not found router(%s)", log_esc(gw->gw_wsm.ssid).s);
    } else if (op_ret != OPRT_OK) {
        PR_ERR("wf_station_connect error:%d", op_ret);
        return;
    }
    // The WeChat variant of the LAN service is not built.
    op_ret = lan_pro_cntl_init(FALSE);
    if (op_ret != OPRT_OK) {
        PR_ERR("lan_pro_cntl_init error:%d", op_ret);
        return;
    }
    const BYTE_T stat = get_gw_wsm_stat();
    PR_NOTICE("gw_wsm stat:%d", stat);
    // Not yet activated, or activated without the PSK address: the addresses are looked up again;
    // otherwise the chain goes straight to the activated step.
    if (stat < GW_ACTIVED) {
        enrol::start_once(gw->tmm_get_url_cfg, kStepRetryMs);
    } else if (gw->gw_actv.httpsPSK_url[0] == '\0') {
        PR_NOTICE("http_psk_url is NULL. get new url from cloud...");
        enrol::start_once(gw->tmm_get_url_cfg, kStepRetryMs);
    } else {
        cmmod_post_msg(gw->mid_gw_actived, nullptr, 0);
    }
}

VOID_T gw_get_url_cfg_tm(TM_MSG_S*)
{
    GW_CNTL_S* gw = get_gw_cntl();
    enrol::Counters& cnt = enrol::counters();
    if (get_gw_nw_status() == GNS_UNVALID) {
        PR_NOTICE("net work unavailable cnt %d", cnt.no_network);
        // Every network-less round counts once here, the last one too.
        ++cnt.no_network_rounds;
        if (cnt.no_network < kNoNetworkRounds) {
            ++cnt.no_network;
            enrol::start_once(gw->tmm_get_url_cfg, kStepRetryMs);
        } else {
            cnt.no_network = 0;
            set_gw_ext_stat(EXT_REG_FAIL);
        }
        return;
    }
    cnt.no_network = 0;
    // Without a token the step ends with neither retry nor error state.
    if (gw->gw_wsm.token[0] == '\0') {
        return;
    }
    const OPERATE_RET op_ret = http_gw_get_cloud_url();
    if (op_ret != OPRT_OK) {
        PR_ERR("http_gw_get_cloud_url error:%d", op_ret);
        ++cnt.url_failures;
        if (++cnt.url_fail >= kUrlFailLimit) {
            cnt.url_fail = 0;
            set_gw_ext_stat(EXT_REG_FAIL);
            return;
        }
        enrol::start_once(gw->tmm_get_url_cfg, kStepRetryMs);
        return;
    }
    cnt.url_fail = 0;
    // Before activation the handed-over credentials are stored first; a failed write ends the
    // chain here.
    if (get_gw_wsm_stat() < GW_ACTIVED && !store_handed_over(*gw)) {
        return;
    }
    // Unregistered registers, registered activates, activated or later goes straight to the
    // activated step.
    switch (get_gw_wsm_stat()) {
    case GW_UNREGISTERED:
        enrol::start_once(gw->tmm_gw_register, 0);
        break;
    case GW_REGISTERED:
        enrol::start_once(gw->tmm_gw_actv, 0);
        break;
    default:
        cmmod_post_msg(gw->mid_gw_actived, nullptr, 0);
        break;
    }
}

VOID_T gw_register_tm(TM_MSG_S*)
{
    GW_CNTL_S* gw = get_gw_cntl();
    if (get_gw_nw_status() == GNS_UNVALID) {
        enrol::start_once(gw->tmm_gw_register, kStepRetryMs);
        return;
    }
    // No cloud call here: the state becomes registered in memory and activation follows at once.
    set_gw_wsm_stat(GW_REGISTERED);
    enrol::start_once(gw->tmm_gw_actv, 0);
}

VOID_T gw_actv_tm(TM_MSG_S*)
{
    GW_CNTL_S* gw = get_gw_cntl();
    if (get_gw_nw_status() == GNS_UNVALID) {
        enrol::start_once(gw->tmm_gw_actv, kStepRetryMs);
        return;
    }
    enrol::Counters& cnt = enrol::counters();
    cJSON* result = nullptr;
    const OPERATE_RET op_ret = http_gw_active_v41(&result);
    if (op_ret == OPRT_OK) {
        // A successful call resets the failure count even if store_activation then refuses the
        // answer; no retry is armed in either case.
        cnt.actv_fail = 0;
        enrol::store_activation(result);
        cJSON_Delete(result);
        return;
    }
    cJSON_Delete(result);
    PR_ERR("gw_active error:%d", op_ret);
    ++cnt.actv_failures;
    // Goes back to registration without raising actv_fail.
    if (op_ret == OPRT_DEV_ID_ILLEGAL) {
        PR_ERR("actived failed,wifi module start to register");
        enrol::start_once(gw->tmm_gw_register, 0);
        return;
    }
    // An unverified answer resets the device locally instead of retrying.
    if (op_ret == OPRT_HTTPC_RESP_UNKNOWN) {
        PR_ERR("http_gw_active service verify fail, unactive and restart");
        const GW_RESET_S rst = {GW_LOCAL_RESET};
        if (gw_unactive(&rst) != OPRT_OK) {
            PR_ERR("gw_unactive error");
        }
        return;
    }
    if (++cnt.actv_fail >= kActvFailLimit) {
        cnt.actv_fail = 0;
        set_gw_ext_stat(EXT_REG_FAIL);
        return;
    }
    // Reached only below the limit: already bound counts one failure, then stops with
    // EXT_CLOUD_REFUSED and no retry.
    if (op_ret == OPRT_DEV_ALREADY_BIND) {
        set_gw_ext_stat(EXT_CLOUD_REFUSED);
        return;
    }
    enrol::start_once(gw->tmm_gw_actv, kStepRetryMs);
}

VOID_T gw_actived_msg(MESSAGE*)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // Status 3 comes before any start-up; a failure of either init ends the step and no later job
    // is armed.
    if (gw->cbs.gw_status_cb != nullptr) {
        gw->cbs.gw_status_cb(3);
    }
    OPERATE_RET op_ret = timer_task_init(10);
    if (op_ret != OPRT_OK) {
        PR_ERR("timer_task_init fails %d", op_ret);
        return;
    }
    op_ret = mqc_app_init();
    if (op_ret != OPRT_OK) {
        PR_ERR("mqc_app_init error:%d", op_ret);
        return;
    }
    // A pending version sync is armed first; if its timer cannot start, the time zone and the
    // later jobs are skipped.
    if (gw->gw_if.sync && enrol::start_once(gw->tmm_gw_if_sync, kStepRetryMs) != OPRT_OK) {
        return;
    }
    op_ret = uni_set_time_zone(gw->gw_actv.time_zone);
    if (op_ret != OPRT_OK) {
        PR_ERR("uni_set_time_zone error:%d zone:%s", op_ret, gw->gw_actv.time_zone);
    }
    gw_load_sum_time_zone_tbl(gw->gw_actv.summer_time_zone);
    // If the reset-log timer fails, neither the firmware nor the configuration job is armed; those
    // two only log a failure.
    if (cmmod_start_tm_msg(gw->tmm_rst_log, 10000, TIMER_ONCE) != OPRT_OK) {
        PR_ERR("tm_msg start TIMEID[%d] err", 0);
        return;
    }
    if (cmmod_start_tm_msg(gw->tmm_gw_fw_ug, 15000, TIMER_ONCE) != OPRT_OK) {
        PR_ERR("tm_msg start TIMEID[%d] err", 1);
    }
    if (cmmod_start_tm_msg(gw->tmm_gw_ugcfg, 10000, TIMER_ONCE) != OPRT_OK) {
        PR_ERR("tm_msg start TIMEID[%d] err", 2);
    }
}

VOID_T gw_enrol_get_failures(GW_ENROL_FAILURES_S* out)
{
    const enrol::Counters& cnt = enrol::counters();
    // Each counter is read on its own, so the copy is not one snapshot; only the
    // minutes-before-count order of gw_ugcfg_tm holds between two of them.
    out->no_network = cnt.no_network_rounds.load();
    out->url_lookup = cnt.url_failures.load();
    out->activation = cnt.actv_failures.load();
    out->incomplete = cnt.actv_incomplete.load();
    out->dynamic_cfg = cnt.ugcfg_failures.load();
    out->dynamic_cfg_retries = cnt.ugcfg_retries.load();
    out->dynamic_cfg_next_min = cnt.ugcfg_next_min.load();
}
