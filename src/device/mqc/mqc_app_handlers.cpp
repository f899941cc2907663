// The main channel's own protocols.
#include "device/mqc/mqc_app_internal.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/log_esc.h"
#include "base/util/str_util.h"
#include "device/dp/smart_frame.h"
#include "device/enrol/gw_reset.h"
#include "device/jobs/cloud_jobs.h"
#include "device/jobs/gw_upgrade.h"
#include "device/mqc/mqc_json.h"
#include "device/prov/thing_config.h"
#include "device_core/gw_cntl.h"
#include "device_core/upgrade_state.h"
#include "device_core/ws_db.h"

#include <cstdio>
#include <cstring>

namespace
{

// Requires data.dps to exist, then detaches the whole "data" object from root so that it outlives
// the handler, since the rest of root is freed after return. On success the detached object goes
// with the command and is not freed here. On failure root no longer holds it, so it is deleted
// here.
INT_T cmd_5(cJSON* root)
{
    PR_DEBUG("Rev DP Cmd");
    if (cJSON_GetObjectItem(mqc_json_obj(root, "data"), "dps") == nullptr) {
        PR_ERR("dps value not in json");
        return OPRT_COM_ERROR;
    }
    SF_GW_DEV_CMD_S cmd{DP_CMD_MQ, cJSON_DetachItemFromObject(root, "data")};
    const OPERATE_RET ret = sf_send_gw_dev_cmd(&cmd);
    if (ret != OPRT_OK) {
        cJSON_Delete(cmd.cmd_js);
        PR_ERR("send_gw_dev_cmd error:%d", ret);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

// The inner block ends the client hold before the reset runs, so only the disconnect happens under
// it.
INT_T reset_11(cJSON* root)
{
    PR_NOTICE("Rev Remote Reset Cmd");
    {
        const MqcClient client;
        mq_disconnect(client.get());
    }
    const CHAR_T* type = mqc_json_str(root, "type");
    const GW_RESET_S rst{GW_REMOTE_UNACTIVE};
    OPERATE_RET ret;
    // The type must be exactly 13 characters and match "reset_factory" in any case, so
    // "RESET_FACTORY" unregisters but "reset_factory2" fails the length test. A missing or
    // different type only unactivates.
    if (type != nullptr && std::strlen(type) == 13 && ravu_strncasecmp(type, "reset_factory", 13) == 0) {
        PR_NOTICE("cmd is reset factory, ungister");
        ret = gw_unregister(&rst);
    } else {
        PR_NOTICE("unactive");
        ret = gw_unactive(&rst);
    }
    if (ret != OPRT_OK) {
        PR_ERR("gw reset error:%d", ret);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

// The payload is ignored and the result is always OPRT_OK.
INT_T timer_ug_13(cJSON* root)
{
    (void)root;
    PR_NOTICE("Rev Timer Update Cmd. Update Timer");
    start_update_timer_task();
    return OPRT_OK;
}

// Without a "data" object the handler refuses before allocating. The record is zeroed so that
// dev_id stays empty without a cid. Every failure path frees it; on success it is not freed here.
INT_T upgrade_15(cJSON* root)
{
    PR_NOTICE("Rev Upgrade Cmd. Begin To Upgrade");
    const cJSON* data = mqc_json_obj(root, "data");
    if (data == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    auto* ug = static_cast<GW_UG_MAG_S*>(Malloc(sizeof(GW_UG_MAG_S)));
    if (ug == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    std::memset(ug, 0, sizeof *ug);
    // A firmware type is one byte: another number is no type at all.
    if (!json_int_as<BYTE_T>(mqc_json_num(data, "firmwareType"), 0, 255, &ug->tp)) {
        PR_ERR("get firmwareType fail");
        Free(ug);
        return OPRT_DB_JSON_TYPE;
    }
    const CHAR_T* cid = mqc_json_str(data, "cid");
    if (cid != nullptr) {
        // snprintf cuts a long cid to dev_id's size and always terminates it.
        std::snprintf(ug->dev_id, sizeof ug->dev_id, "%s", cid);
    }
    // The device's own upgrade state begins with the file host's first bytes
    // of the image (the download sets it): until then the order keeps no
    // command out, however long the offer and the host take.
    if (cid != nullptr) {
        // Only an upgrade for a cid marks the ordered state. A failing gw_get_upgrd_if below ends
        // it again, so the state does not stay set with no download behind it.
        upgrade_state_sub_ordered();
    }
    const OPERATE_RET ret = gw_get_upgrd_if(ug);
    if (ret != OPRT_OK) {
        PR_ERR("gw_get_upgrd_if error:%d", ret);
        Free(ug);
        if (cid != nullptr) {
            upgrade_state_download_ended();
        }
        return ret;
    }
    return OPRT_OK;
}

// A missing or unknown reqType still returns OPRT_OK; only sigQry and logQry act. For sigQry with
// rssi -60 the reply on protocol 23 is {"reqType":"sigQry","data":{"signal":-60}}. The longest,
// with -128, is 43 characters, which fits the 64-byte buffer.
INT_T data_req_22(cJSON* root)
{
    PR_DEBUG("Rev DP Req");
    const cJSON* data = mqc_json_obj(root, "data");
    const CHAR_T* req = mqc_json_str(data, "reqType");
    if (req == nullptr) {
        PR_ERR("can not get reqType");
        return OPRT_OK;
    }
    if (std::strcmp(req, "sigQry") == 0) {
        SCHAR_T rssi = 0;
        gw_get_rssi(&rssi);
        CHAR_T text[64];
        std::snprintf(text, sizeof text, "{\"reqType\":\"sigQry\",\"data\":{\"signal\":%d}}", rssi);
        mqc_send_p2p_mqtt_msg(23, text);
    } else if (std::strcmp(req, "logQry") == 0) {
        const CHAR_T* uuid = mqc_json_str(data, "uuid");
        if (uuid == nullptr) {
            PR_ERR("Param is null.");
            return OPRT_OK;
        }
        // The uuid is cloud text, so it is escaped before it reaches the log.
        PR_DEBUG("rev log query.uuid = %s", log_esc(uuid).s);
        const OPERATE_RET ret = gw_upload_log(uuid, static_cast<UINT_T>(std::strlen(uuid)));
        if (ret != OPRT_OK) {
            PR_ERR("gw_upload_log error:%d.", ret);
        }
    } else {
        PR_ERR("tmpjson->valuestring invalid %s", log_esc(req).s);
    }
    return OPRT_OK;
}

// cid and dpId go on only when they are arrays. Any other type, or absence, becomes nullptr. The
// query's result is returned to the dispatcher unchanged.
INT_T query_31(cJSON* root)
{
    PR_DEBUG("Rev DP Query");
    const cJSON* data = mqc_json_obj(root, "data");
    cJSON* cid = cJSON_GetObjectItem(data, "cid");
    cJSON* dpid = cJSON_GetObjectItem(data, "dpId");
    return sf_respone_obj_dp_query(cJSON_IsArray(cid) ? cid : nullptr, cJSON_IsArray(dpid) ? dpid : nullptr);
}

// dstIntervals may be any JSON value and is printed compactly. Text longer than
// GW_SUMMER_TM_ZONE_LEN is skipped and still returns OPRT_OK.
INT_T summer_table_41(cJSON* root)
{
    PR_NOTICE("Rev Set Summer Table Cmd");
    const cJSON* tbl = cJSON_GetObjectItem(mqc_json_obj(root, "data"), "dstIntervals");
    if (tbl == nullptr) {
        PR_ERR("not found dstIntervals");
        return OPRT_COM_ERROR;
    }
    CHAR_T* text = cJSON_PrintUnformatted(tbl);
    if (text == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    OPERATE_RET ret = OPRT_OK;
    if (std::strlen(text) <= GW_SUMMER_TM_ZONE_LEN) {
        GW_ACTV_IF_S& ai = get_gw_cntl()->gw_actv;
        // The record in memory changes before the store write. The table is loaded only when that
        // write succeeds.
        std::snprintf(ai.summer_time_zone, sizeof ai.summer_time_zone, "%s", text);
        ret = wd_gw_actv_if_write(&ai);
        if (ret != OPRT_OK) {
            PR_ERR("wd_gw_actv_if_write error:%d", ret);
        } else {
            gw_load_sum_time_zone_tbl(ai.summer_time_zone);
        }
    }
    cJSON_free(text);
    return ret;
}

} // namespace

// Registration results are not checked. Since the first entry of a protocol wins, a protocol
// already registered elsewhere keeps its earlier handler.
VOID_T mqc_app_register_own_handlers(VOID_T)
{
    mqc_app_register_cb(5, cmd_5);
    mqc_app_register_cb(11, reset_11);
    mqc_app_register_cb(13, timer_ug_13);
    mqc_app_register_cb(15, upgrade_15);
    mqc_app_register_cb(22, data_req_22);
    mqc_app_register_cb(31, query_31);
    mqc_app_register_cb(41, summer_table_41);
    mqc_app_register_cb(55, log_serv_handle_mqtt_req);
    mqc_app_register_cb(51, thing_config_mqc_handle);
}
