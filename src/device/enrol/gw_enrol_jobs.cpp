// The periodic cloud jobs after activation and the provisioning window of
// methods 1 and 2.
#include "base/log/log.h"
#include "base/outside_text/json_int.h"
#include "base/queue/cmmod.h"
#include "base/sys/sys_random.h"
#include "base/time/uni_time.h"
#include "cloud/api/gw_cloud_calls.h"
#include "device/enrol/enrol_hooks.h"
#include "device/enrol/gw_enrol.h"
#include "device/enrol/gw_enrol_internal.h"
#include "device/enrol/gw_reset.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"

#include <cJSON.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace
{

// At the 20th consecutive failed fetch, gw_ugcfg_tm arms no retry; a success sets the count back
// to 0.
constexpr BYTE_T kUgcfgFailLimit = 20;
constexpr TIME_MS kRetryMs = 1000;
// Waiting time of the reset-log and dynamic-configuration jobs while the WAN is not valid, and of
// the reset-log job after a failed upload.
constexpr TIME_MS kNoNetworkMs = 5000;

// Consecutive fetch failures, kept apart from enrol::counters(); raised only in gw_ugcfg_tm and
// set back only on its success.
BYTE_T& ugcfg_fails()
{
    static BYTE_T n = 0;
    return n;
}

// The state the next start begins in, stored while the running state stays.
void store_next_start(bool low_power)
{
    // Starts from the running state, so its credentials are stored too; only stat, nc_tp and md
    // are replaced, and the running state itself is not changed.
    GW_WORK_STAT_MAG_S next;
    get_gw_wsm(&next);
    GW_WORK_STAT_MAG_S stored = {};
    // If the store cannot be read, the running stat is kept instead of the zeroed copy's.
    if (wd_gw_wsm_read(&stored) != OPRT_OK) {
        stored.stat = next.stat;
    }
    next.stat = stored.stat;
    // Low power always gives GNC_LOWPOWER; otherwise a nonzero md gives GNC_FIN_SMART and md 0
    // gives GNC_LOWPOWER too; md is stored as 0.
    next.nc_tp = low_power ? GNC_LOWPOWER : (next.md != 0 ? GNC_FIN_SMART : GNC_LOWPOWER);
    next.md = 0;
    const OPERATE_RET op_ret = wd_gw_wsm_write(&next);
    if (op_ret != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", op_ret);
    }
}

void stop_running_provisioning()
{
    GW_CNTL_S* gw = get_gw_cntl();
    const BYTE_T nc_tp = get_gw_wsm_nc_tp();
    if (nc_tp == GNC_SMART_CFG) {
        cmmod_post_msg(gw->mid_gw_nw_smt_cfg_stop, nullptr, 0);
    } else if (nc_tp == GNC_AP_CFG) {
        cmmod_post_msg(gw->mid_gw_nw_ap_cfg_stop, nullptr, 0);
    }
}

} // namespace

namespace enrol
{

void apply_dynamic_cfg(const cJSON* result)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // Without a "config" object nothing is applied or stored, and no "ackId" is sent back.
    const cJSON* config = cJSON_GetObjectItemCaseSensitive(result, "config");
    if (!cJSON_IsObject(config)) {
        PR_NOTICE("__gw_ug_cfg_cb get nothing");
        return;
    }
    const cJSON* zone = cJSON_GetObjectItemCaseSensitive(config, "stdTimeZone");
    if (cJSON_IsString(zone)) {
        // A new standard zone clears the summer table first; if "dstIntervals" is then missing or
        // too long, no summer table is left.
        std::memset(gw->gw_actv.summer_time_zone, 0, sizeof(gw->gw_actv.summer_time_zone));
        std::snprintf(gw->gw_actv.time_zone, sizeof(gw->gw_actv.time_zone), "%s", zone->valuestring);
        const OPERATE_RET op_ret = uni_set_time_zone(gw->gw_actv.time_zone);
        if (op_ret != OPRT_OK) {
            PR_ERR("uni_set_time_zone error:%d zone:%s", op_ret, gw->gw_actv.time_zone);
        }
    } else {
        PR_NOTICE("has no stdTimeZone");
    }
    const cJSON* dst = cJSON_GetObjectItemCaseSensitive(config, "dstIntervals");
    if (dst != nullptr) {
        char* text = cJSON_PrintUnformatted(dst);
        // The table is taken only if it fits with its terminator; a longer table is dropped whole,
        // not cut.
        if (text != nullptr && std::strlen(text) < sizeof(gw->gw_actv.summer_time_zone)) {
            std::snprintf(gw->gw_actv.summer_time_zone, sizeof(gw->gw_actv.summer_time_zone), "%s", text);
            gw_load_sum_time_zone_tbl(gw->gw_actv.summer_time_zone);
        }
        cJSON_free(text);
    } else {
        PR_NOTICE("has no dstIntervals");
    }
    const OPERATE_RET op_ret = wd_gw_actv_if_write(&gw->gw_actv);
    if (op_ret != OPRT_OK) {
        PR_ERR("wd_gw_actv_if_write error:%d", op_ret);
    }
    const cJSON* ack = cJSON_GetObjectItemCaseSensitive(result, "ackId");
    INT64_T ack_id = 0;
    // A string or an integer "ackId" is sent back as text, e.g. 12345 as "12345"; a string is cut
    // at 31 characters.
    if (cJSON_IsString(ack) || json_int_get(ack, INT64_MIN, INT64_MAX, &ack_id)) {
        char buf[32] = {};
        if (cJSON_IsString(ack)) {
            std::snprintf(buf, sizeof(buf), "%s", ack->valuestring);
        } else {
            std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(ack_id));
        }
        PR_NOTICE("ackid:%s", buf);
        PR_NOTICE("httpc_dynamic_cfg_ack op_ret:%d", http_dynamic_cfg_ack(buf));
    } else {
        PR_NOTICE("has no ackId");
    }
}

} // namespace enrol

VOID_T gw_if_sync_tm(TM_MSG_S*)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // Needs more than a LAN-valid network; every failure re-arms this one-shot timer, so it
    // repeats each second until it succeeds.
    if (get_gw_nw_status() <= GNS_LAN_VALID) {
        enrol::start_once(gw->tmm_gw_if_sync, kRetryMs);
        return;
    }
    PR_NOTICE("gateway versions update -->>");
    OPERATE_RET op_ret = http_gw_update_version_v41();
    if (op_ret != OPRT_OK) {
        PR_ERR("http_gw_update_version_v41 error:%d", op_ret);
        enrol::start_once(gw->tmm_gw_if_sync, kRetryMs);
        return;
    }
    std::array<CHAR_T, 256> skill{};
    // A failing skill hook or an empty text skips only the skill upload.
    if (iot_gw_skill_text(skill.data(), skill.size()) == OPRT_OK && skill[0] != '\0') {
        op_ret = http_device_update_skill(gw->gw_if.id, skill.data());
        if (op_ret != OPRT_OK) {
            PR_ERR("http_device_update_skill error:%d", op_ret);
            enrol::start_once(gw->tmm_gw_if_sync, kRetryMs);
            return;
        }
    }
    // Cleared and stored only after both uploads succeeded; gw_actived_msg arms this job only
    // while it is set.
    gw->gw_if.sync = FALSE;
    op_ret = wd_gw_desc_if_write(&gw->gw_if);
    if (op_ret != OPRT_OK) {
        PR_ERR("wd_gw_desc_if_write error:%d", op_ret);
    }
    PR_NOTICE("gateway versions update <<--");
}

VOID_T gw_rst_log_tm(TM_MSG_S*)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // Retries every 5 seconds, without limit, until the WAN is valid and the upload succeeds.
    if (get_gw_nw_status() != GNS_WAN_VALID) {
        enrol::start_once(gw->tmm_rst_log, kNoNetworkMs);
        return;
    }
    const OPERATE_RET op_ret = http_put_rst_log();
    if (op_ret != OPRT_OK) {
        PR_ERR("http_put_rst_log err:%d", op_ret);
        enrol::start_once(gw->tmm_rst_log, kNoNetworkMs);
        return;
    }
    PR_NOTICE("http_put_rst_log finish");
}

VOID_T gw_ugcfg_tm(TM_MSG_S*)
{
    GW_CNTL_S* gw = get_gw_cntl();
    if (get_gw_nw_status() != GNS_WAN_VALID) {
        enrol::start_once(gw->tmm_gw_ugcfg, kNoNetworkMs);
        return;
    }
    cJSON* result = nullptr;
    const OPERATE_RET op_ret = http_dynamic_cfg_get(&result);
    if (op_ret != OPRT_OK) {
        cJSON_Delete(result);
        enrol::Counters& cnt = enrol::counters();
        ++cnt.ugcfg_failures;
        PR_ERR("op_ret:%d", op_ret);
        if (++ugcfg_fails() < kUgcfgFailLimit) {
            // Each retry waits 5 to 10 minutes: ravu_random() % 6 gives 0 to 5, e.g. 3 gives 8
            // minutes, 480000 ms.
            const int next_min = 5 + static_cast<int>(ravu_random() % 6);
            // The minutes first: a reader that sees the count sees its minutes.
            cnt.ugcfg_next_min = static_cast<UINT_T>(next_min);
            ++cnt.ugcfg_retries;
            PR_NOTICE("next_min:%d", next_min);
            enrol::start_once(gw->tmm_gw_ugcfg, static_cast<TIME_MS>(next_min) * 60 * 1000);
        }
        return;
    }
    ugcfg_fails() = 0;
    enrol::apply_dynamic_cfg(result);
    cJSON_Delete(result);
}

VOID_T gw_short_tm(TM_MSG_S*)
{
    const GW_CNTL_S* gw = get_gw_cntl();
    // Only the low-power and special methods act; in any other method the short timer does
    // nothing.
    if (gw->mthd == GWCM_LOW_POWER) {
        PR_NOTICE("short timer timeout,set wifi mode as a lowpower mode after the device power on next");
        store_next_start(true);
    } else if (gw->mthd == GWCM_SPCL_MODE) {
        PR_NOTICE("short timer timeout,set wifi mode as a normal mode after the device power on next");
        store_next_start(false);
    }
}

VOID_T gw_long_tm(TM_MSG_S*)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // Running provisioning is stopped in every method, even in those that then return.
    stop_running_provisioning();
    if (gw->mthd == GWCM_LOW_POWER) {
        PR_NOTICE("long timer timeout,set wifi mode as a lowpower mode");
        cmmod_post_msg(gw->mid_gw_nw_lowpower, nullptr, 0);
        return;
    }
    if (gw->mthd != GWCM_SPCL_MODE) {
        return;
    }
    PR_NOTICE("long timer timeout,set wifi mode as a normal mode");
    GW_WORK_STAT_MAG_S stored = {};
    // Only a stored state of activated or later goes back to the network: a running smart or
    // access-point type becomes its finished form, md 0 and the stored stat are written, then
    // connection is asked for; otherwise, also with an unreadable store, the radio rests in low
    // power.
    if (wd_gw_wsm_read(&stored) == OPRT_OK && stored.stat >= GW_ACTIVED) {
        const BYTE_T nc_tp = get_gw_wsm_nc_tp();
        if (nc_tp == GNC_SMART_CFG) {
            set_gw_wsm_nc_tp(GNC_FIN_SMART);
        } else if (nc_tp == GNC_AP_CFG) {
            set_gw_wsm_nc_tp(GNC_FIN_AP);
        }
        gw->gw_wsm.md = 0;
        set_gw_wsm_stat(stored.stat);
        const OPERATE_RET op_ret = wd_gw_wsm_write(&gw->gw_wsm);
        if (op_ret != OPRT_OK) {
            PR_ERR("wd_gw_wsm_write error:%d", op_ret);
        }
        cmmod_post_msg(gw->mid_gw_net_conn_set, nullptr, 0);
        return;
    }
    cmmod_post_msg(gw->mid_gw_nw_lowpower, nullptr, 0);
}
