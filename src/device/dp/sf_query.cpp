// Queries: the engine's own answer from the cache, and the hand-off of a
// cloud or LAN query to the application.
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/log_esc.h"
#include "device/dp/smart_frame_internal.h"
#include "device/lan/lan_dp_report.h"
#include "device/mqc/mqc_app.h"

#include <cstring>
#include <memory>

// Turns a data point's cached value into a JSON item by its property type. It returns NULL for an
// enum index outside 0..cnt-1 or an unknown type, and callers skip that point.
cJSON* sf_dp_json_value(const DP_CNTL_S* dp)
{
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        return cJSON_CreateBool(dp->prop.prop_bool.value);
    case PROP_VALUE:
        return cJSON_CreateNumber(dp->prop.prop_value.value);
    case PROP_STR:
        return cJSON_CreateString(dp->prop.prop_str.value != nullptr ? dp->prop.prop_str.value : "");
    case PROP_ENUM: {
        const DP_PROP_ENUM_S& e = dp->prop.prop_enum;
        return e.value >= 0 && e.value < e.cnt ? cJSON_CreateString(e.pp_enum[e.value]) : nullptr;
    }
    case PROP_BITMAP:
        return cJSON_CreateNumber(dp->prop.prop_bitmap.value);
    default:
        return nullptr;
    }
}

// Answers a query from the cache. It builds {"<id>":value,...} under dev_mutex, wraps it with the
// node's id and sends the RFC record to the LAN and through MQTT. Write-only, non-object and
// never-set points are left out; an id missing from the node is logged and skipped.
OPERATE_RET sf_response_query_obj_dp(const DEV_CNTL_N_S* node, const BYTE_T* ids, UINT_T cnt)
{
    if (node == nullptr || ids == nullptr || cnt == 0) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) {
        PR_ERR("create json fails");
        return -801;
    }
    gw_dev_lock();
    for (UINT_T i = 0; i < cnt; ++i) {
        const DP_CNTL_S* dp = nullptr;
        // There is no break, so when two entries share an id the last one wins.
        for (int k = 0; k < node->dp_num; ++k) {
            if (node->dp[k].dp_desc.dp_id == ids[i]) {
                dp = &node->dp[k];
            }
        }
        if (dp == nullptr) {
            PR_ERR("dp id Invalid %d", ids[i]);
            continue;
        }
        if (dp->dp_desc.mode == M_WR || dp->dp_desc.type != T_OBJ || dp->pv_stat == INVALID) {
            PR_DEBUG("dp id %d Skip", ids[i]);
            continue;
        }
        cJSON* v = sf_dp_json_value(dp);
        if (v != nullptr) {
            // Three digits and the terminator hold any BYTE_T id, since it is at most 255.
            char key[4];
            snprintf(key, sizeof(key), "%u", ids[i]);
            cJSON_AddItemToObject(obj, key, v);
        }
    }
    // The lock is dropped before printing and sending, so no send runs under dev_mutex.
    gw_dev_unlock();
    char* text = cJSON_PrintUnformatted(obj);
    cJSON_Delete(obj);
    if (text == nullptr) {
        PR_ERR("json print fails");
        return OPRT_MALLOC_FAILED;
    }
    CHAR_T* wrapped = nullptr;
    OPERATE_RET ret = sf_add_devid_time_to_dpstr(node, text, nullptr, &wrapped);
    cJSON_free(text);
    if (ret != OPRT_OK) {
        PR_ERR("__sf_add_devid_time_to_dpstr fails %d", ret);
        return ret;
    }
    RFC_DATA_S* rfc = nullptr;
    ret = sf_mk_rfc_msg_data(wrapped, &rfc);
    Free(wrapped);
    if (ret != OPRT_OK) {
        PR_ERR("__sf_mk_rfc_msg_data fails %d", ret);
        return ret;
    }
    ret = lan_dp_sata_report(rfc, sizeof(rfc));
    if (ret != OPRT_OK) {
        if (ret != OPRT_LAN_NO_CLIENT) {
            PR_ERR("lan_dp_sata_report error:%d", ret);
        }
        put_rfc_data(rfc);
    }
    ret = mqc_obj_dp_query(rfc);
    if (ret != OPRT_OK) {
        PR_ERR("mqc_obj_dp_query error:%d", ret);
    }
    put_rfc_data(rfc);
    return ret;
}

// Hands a query to the application's callback. Ids that are not integers in 0..255 are dropped.
// The callback runs once per string in cid_arr with q->cid set to it, or once with the device's
// own id when cid_arr is not an array.
OPERATE_RET sf_respone_obj_dp_query(cJSON* cid_arr, cJSON* dpid_arr)
{
    if (dpid_arr == nullptr) {
        PR_ERR("pDpIdArr is NULL");
        return OPRT_INVALID_PARM;
    }
    const int cnt = cJSON_IsArray(dpid_arr) ? cJSON_GetArraySize(dpid_arr) : 0;
    // Gives one byte per array element, so the dpid array has room even if every id is kept.
    auto* q = static_cast<QZ_DP_QUERY_S*>(Malloc(sizeof(QZ_DP_QUERY_S) + static_cast<size_t>(cnt)));
    if (q == nullptr) {
        PR_ERR("Malloc err");
        return OPRT_COM_ERROR;
    }
    // The record is freed on every return, so the callback must not keep q after it returns.
    std::unique_ptr<QZ_DP_QUERY_S, void (*)(void*)> hold(q, Free);
    q->cid = nullptr;
    int i = 0;
    for (const cJSON* id = cJSON_IsArray(dpid_arr) ? dpid_arr->child : nullptr; id != nullptr;
         id = id->next) {
        // i counts only accepted ids, so refused ones leave no gap: [3, 300, 7] gives dpid {3, 7}
        // and cnt 2.
        if (!json_int_as<BYTE_T>(id, 0, 255, &q->dpid[i])) {
            PR_ERR("query: dp id %g refused", cJSON_IsNumber(id) ? id->valuedouble : -1.0);
            continue;
        }
        ++i;
    }
    q->cnt = static_cast<UINT_T>(i);
    PR_DEBUG("dpid cnt< %d >:", cnt);
    const DEV_DP_QUERY_CB cb = get_gw_cntl()->cbs.dev_dp_query_cb;
    // Non-string entries are skipped; an empty array calls no one and still returns OPRT_OK.
    if (cJSON_IsArray(cid_arr)) {
        for (const cJSON* cid = cid_arr->child; cid != nullptr; cid = cid->next) {
            if (!cJSON_IsString(cid)) {
                continue;
            }
            q->cid = cid->valuestring;
            PR_DEBUG("query cid:%s", log_esc(q->cid).s);
            if (cb != nullptr) {
                cb(q);
            }
        }
        return OPRT_OK;
    }
    DEV_CNTL_N_S* own = get_gw_dev_cntl();
    if (own == nullptr) {
        PR_ERR("get_gw_dev_cntl err");
        return OPRT_COM_ERROR;
    }
    q->cid = own->dev_if.id;
    if (cb != nullptr) {
        cb(q);
    }
    return OPRT_OK;
}
