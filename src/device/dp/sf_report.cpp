// The report side of the engine: one path that checks each value against
// its data point, drops unchanged values, limits the rate per data point,
// keeps the value, sends it to the LAN and MQTT; the completion records the
// cloud's confirmation. dev_mutex is never held across a send.
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"
#include "base/time/uni_time.h"
#include "device/dp/smart_frame_internal.h"
#include "device/lan/lan_dp_report.h"
#include "device/mqc/mqc_app.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Error codes returned to callers. kMqttDown is also compared against in the re-sync, as a failure
// that does not re-arm the timer.
constexpr OPERATE_RET kDevNotFound = -901;
constexpr OPERATE_RET kDevNotBind = -910;
constexpr OPERATE_RET kNoNetwork = -906;
constexpr OPERATE_RET kMqttDown = -916;

// Filter kinds a report is checked against: object values, raw Base64 strings, or statistics,
// which pass as object values but are always sent.
enum : BYTE_T {
    FILTER_OBJ = SF_FILTER_OBJ,
    FILTER_RAW = SF_FILTER_RAW,
    FILTER_STAT = SF_FILTER_STAT,
};

// Sets the report state of each data point of a report text; with
// only_same, of those whose cached value is still the one in the text.
OPERATE_RET set_states(const CHAR_T* text, DP_PV_STAT_E stat, BOOL_T flow, bool only_same);

// Writes a checked value into the cache by property type. Any type other than bool, value, bitmap
// or string is stored as an enum index, and a string point with no buffer keeps nothing.
VOID_T store(DP_CNTL_S* dp, const QZ_OBJ_DP_VALUE_U& v)
{
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        dp->prop.prop_bool.value = v.dp_bool;
        break;
    case PROP_VALUE:
        dp->prop.prop_value.value = v.dp_value;
        break;
    case PROP_BITMAP:
        dp->prop.prop_bitmap.value = v.dp_bitmap;
        break;
    case PROP_STR:
        if (dp->prop.prop_str.value != nullptr) {
            // Checked against max_len; the buffer holds max_len + 1 bytes.
            strcpy(dp->prop.prop_str.value, v.dp_str);
        }
        break;
    default:
        dp->prop.prop_enum.value = static_cast<INT_T>(v.dp_enum);
        break;
    }
}

// The station status reads the Wi-Fi station alone: on the Wi-Fi path with
// no address yet (the network service switches there after a pulled cable and
// back only passes later) it says "no network" while the connected channel
// still runs over the wire. A connected channel can carry the report, so the
// status refuses it only without one; refused, a value waits in the cache,
// where a later one of the same data point (a lock closed after it opened)
// would replace it unsent.
bool cloud_unreachable(BYTE_T below)
{
    return get_gw_nw_status() < below && get_mqc_conn_stat() != 1;
}

// True while the point's window (cir_time seconds from fir_rept_timestamp) is open and its
// cir_rept_item_lmt reports are used up. For example, with the window starting at 100, cir_time 60
// and 5 of 5 used, now 130 is limited and now 170 is not. The unsigned cast makes a clock that
// went back look like a long gap, so the point is not limited.
bool flow_limited(const DP_CNTL_S& dp, TIME_T now)
{
    const DP_REPT_CNTL_S& f = dp.rept_cntl;
    return static_cast<UINT_T>(now - f.fir_rept_timestamp) < f.cir_time &&
           f.cir_rept_items >= f.cir_rept_item_lmt;
}

// Checks and takes the members of dp_text under dev_mutex; the output text
// (Malloc) or NULL when nothing is to be sent.
OPERATE_RET verify(DEV_CNTL_N_S* node, BYTE_T filter_type, const CHAR_T* dp_text, BOOL_T force_send,
                   CHAR_T** out)
{
    *out = nullptr;
    // The lock is taken before parsing so that every cache read and write below sees one state;
    // each return path drops it.
    gw_dev_lock();
    cJSON* in = cJSON_Parse(dp_text);
    cJSON* obj = cJSON_CreateObject();
    if (!cJSON_IsObject(in) || obj == nullptr) {
        gw_dev_unlock();
        cJSON_Delete(in);
        cJSON_Delete(obj);
        PR_ERR("Json Fails");
        return -801;
    }
    const TIME_T now = uni_time_get_posix();
    for (const cJSON* m = in->child; m != nullptr; m = m->next) {
        // atoi reads keys such as "07" or "7x" as id 7.
        DP_CNTL_S* dp = sf_find_dp(node, m->string != nullptr ? atoi(m->string) : -1);
        if (dp == nullptr) {
            PR_ERR("DP ID:%s Not Find", m->string != nullptr ? m->string : "");
            continue;
        }
        const BYTE_T type = dp->dp_desc.type;
        const bool obj_filter = filter_type == FILTER_OBJ || filter_type == FILTER_STAT;
        // Refuses write-only points, object points under the raw filter, raw points under the
        // object or statistics filter, and file or higher types.
        if (dp->dp_desc.mode == M_WR || (type == T_OBJ && !obj_filter) ||
            (type == T_RAW && filter_type != FILTER_RAW) || type == T_FILE || type > T_FILE) {
            PR_ERR("DP ID:%d Verify Fails %d %d %d", dp->dp_desc.dp_id, dp->dp_desc.mode, type, filter_type);
            continue;
        }
        QZ_OBJ_DP_VALUE_U value{};
        if (type == T_OBJ && !sf_value_read(dp, m, FALSE, &value)) {
            continue;
        }
        if (type == T_RAW && !cJSON_IsString(m)) {
            continue;
        }
        // A limited point is left out of this report without touching its cached value or state.
        if (flow_limited(*dp, now)) {
            PR_NOTICE("Flow Ctrl. DP ID:%d curr_t:%u first_t:%u send:%u lmt:%u ", dp->dp_desc.dp_id,
                      static_cast<UINT_T>(now), static_cast<UINT_T>(dp->rept_cntl.fir_rept_timestamp),
                      dp->rept_cntl.cir_rept_items, dp->rept_cntl.cir_rept_item_lmt);
            continue;
        }
        // Raw values are not cached: only the state is marked, and the Base64 text is copied as it
        // came.
        if (type == T_RAW) {
            dp->pv_stat = VALID_UL_ING;
            cJSON_AddItemToObject(obj, m->string, cJSON_Duplicate(m, TRUE));
            continue;
        }
        // An unchanged object value is still sent when its state is below VALID_UL_ING, the point
        // triggers directly, the caller forces it, or this is a statistics report.
        const bool need_update = dp->pv_stat < VALID_UL_ING || dp->dp_desc.trig_t == TRIG_DIRECT ||
                                 force_send || filter_type == FILTER_STAT;
        if (!need_update && sf_value_same(dp, &value)) {
            continue;
        }
        // The cache takes the value before the send; VALID_UL_ING stays until the completion or a
        // failure path changes it.
        store(dp, value);
        dp->pv_stat = VALID_UL_ING;
        // The output re-emits the value from the cache rather than copying the input member, so an
        // enum index becomes its name.
        cJSON* v = sf_dp_json_value(dp);
        if (v != nullptr) {
            cJSON_AddItemToObject(obj, m->string, v);
        }
    }
    cJSON_Delete(in);
    // When no member is left, it returns OPRT_OK with *out still NULL, which callers read as
    // nothing to send.
    if (obj->child == nullptr) {
        gw_dev_unlock();
        cJSON_Delete(obj);
        PR_DEBUG("nothing to send");
        return OPRT_OK;
    }
    char* text = cJSON_PrintUnformatted(obj);
    cJSON_Delete(obj);
    gw_dev_unlock();
    if (text == nullptr) {
        PR_ERR("cJson print fails");
        return OPRT_COM_ERROR;
    }
    // Copied into pool memory so that callers release it with Free.
    const size_t n = strlen(text) + 1;
    *out = static_cast<CHAR_T*>(Malloc(n));
    if (*out != nullptr) {
        memcpy(*out, text, n);
    }
    cJSON_free(text);
    return *out != nullptr ? OPRT_OK : OPRT_MALLOC_FAILED;
}

// MQTT completion of an object report. Success confirms the points whose cache still holds the
// sent value. Failure marks them VALID_ULING and arms the re-sync. Either way it drops the
// reference that sf_dp_report_aysnc took for it.
VOID_T obj_dp_report_async_cb(OPERATE_RET op_ret, VOID_T* prv)
{
    auto* rfc = static_cast<RFC_DATA_S*>(prv);
    const auto* msg = reinterpret_cast<const MSG_DATA_S*>(rfc->data);
    PR_DEBUG("mqtt async dp cb %d", op_ret);
    if (op_ret == OPRT_OK) {
        sf_confirm_obj_dp_pv_stat(msg->data);
    } else if (sf_set_obj_dp_pv_stat(msg->data, VALID_ULING, FALSE) == OPRT_OK) {
        sf_arm_sync();
    }
    put_rfc_data(rfc);
}

} // namespace

// Checks dp_text against the node, then sends what passes to the LAN (when is_lan_send) and by
// MQTT. *p_need_send tells whether anything passed the checks. If sending is refused or fails, the
// values stay cached with a state for the re-sync, and object reports arm the sync timer.
OPERATE_RET sf_dp_report_aysnc(const CHAR_T* id, BOOL_T is_lan_send, BYTE_T filter_type,
                               const CHAR_T* dp_text, const CHAR_T* time, BOOL_T force_send,
                               UINT_T time_out_s, MQ_PUB_ASYNC_IFM_CB cb, VOID_T* prv_data,
                               BOOL_T* p_need_send)
{
    if (dp_text == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    // id NULL means the device itself.
    DEV_CNTL_N_S* node = id != nullptr ? get_dev_cntl(id) : get_gw_dev_cntl();
    if (node == nullptr) {
        PR_ERR("devID:%s Not Find", log_esc(id != nullptr ? id : "").s);
        return kDevNotFound;
    }
    if (!node->dev_if.bind) {
        PR_ERR("devID:%s Not Bind", node->dev_if.id);
        return kDevNotBind;
    }
    if (p_need_send != nullptr) {
        *p_need_send = FALSE;
    }
    CHAR_T* out = nullptr;
    OPERATE_RET ret = verify(node, filter_type, dp_text, force_send, &out);
    if (ret != OPRT_OK || out == nullptr) {
        return ret;
    }
    PR_DEBUG("Need Send %s", out);
    if (p_need_send != nullptr) {
        *p_need_send = TRUE;
    }
    // The report goes out when the status is at least GNS_LAN_VALID or the MQTT channel is
    // connected.
    if (cloud_unreachable(GNS_LAN_VALID)) {
        PR_ERR("Net Invalid  %d", kNoNetwork);
        ret = kNoNetwork;
    } else {
        CHAR_T* wrapped = nullptr;
        RFC_DATA_S* rfc = nullptr;
        ret = sf_add_devid_time_to_dpstr(node, out, time, &wrapped);
        if (ret == OPRT_OK) {
            ret = sf_mk_rfc_msg_data(wrapped, &rfc);
            Free(wrapped);
        }
        if (ret == OPRT_OK) {
            const OPERATE_RET lan_ret =
                is_lan_send ? lan_dp_sata_report(rfc, sizeof(rfc)) : OPRT_LAN_NO_CLIENT;
            if (lan_ret != OPRT_OK) {
                if (is_lan_send && lan_ret != OPRT_LAN_NO_CLIENT) {
                    PR_ERR("lan_dp_sata_report error:%d", lan_ret);
                }
                put_rfc_data(rfc);
            }
            // With no prv_data, the completion receives the record itself and holds its own
            // reference to it. That reference is dropped here only if the send is not queued.
            VOID_T* p = prv_data;
            if (p == nullptr) {
                get_rfc_data(rfc); // the completion's reference
                p = rfc;
            }
            ret = mqc_dp_report_async(rfc, time_out_s, cb, p);
            if (ret != OPRT_OK && prv_data == nullptr) {
                put_rfc_data(rfc);
            }
            put_rfc_data(rfc);
            if (ret == OPRT_OK) {
                Free(out);
                return OPRT_OK; // the completion sets the state
            }
            PR_ERR("mqtt async send fail %d", ret);
        }
    }
    // Not sent: the values wait in the cache for the re-sync.
    CHAR_T* wrapped = nullptr;
    // The wrapped text carries the node's cid so the state update finds this node. Object reports
    // wait as VALID_ULING for the re-sync. Others are marked VALID_CLOUD, which the packing of the
    // re-sync skips.
    if (sf_add_devid_time_to_dpstr(node, out, nullptr, &wrapped) == OPRT_OK) {
        sf_set_obj_dp_pv_stat(wrapped, filter_type == FILTER_OBJ ? VALID_ULING : VALID_CLOUD, FALSE);
        Free(wrapped);
    }
    Free(out);
    if (filter_type == FILTER_OBJ) {
        sf_arm_sync();
    }
    return ret;
}

// The application's asynchronous object report: LAN as well, a six-second MQTT time-out, and the
// completion that confirms or re-arms.
OPERATE_RET sf_obj_dp_report_async(const CHAR_T* id, const CHAR_T* data, BOOL_T force_send)
{
    return sf_dp_report_aysnc(id, TRUE, FILTER_OBJ, data, nullptr, force_send, 6, obj_dp_report_async_cb,
                              nullptr, nullptr);
}

OPERATE_RET sf_set_obj_dp_pv_stat(const CHAR_T* text, DP_PV_STAT_E stat, BOOL_T flow)
{
    return set_states(text, stat, flow, false);
}

OPERATE_RET sf_confirm_obj_dp_pv_stat(const CHAR_T* text)
{
    return set_states(text, VALID_CLOUD, TRUE, true);
}

namespace
{

// Parses the wrapped text {"cid":...,"dps":{...}}, takes the own node when cid is not a string,
// and updates each named point under dev_mutex. With flow, each point's window is counted even
// when only_same kept its state.
OPERATE_RET set_states(const CHAR_T* text, DP_PV_STAT_E stat, BOOL_T flow, bool only_same)
{
    if (text == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    cJSON* root = cJSON_Parse(text);
    if (root == nullptr) {
        PR_ERR("json parse fail");
        return -802;
    }
    const cJSON* dps = cJSON_GetObjectItem(root, "dps");
    const cJSON* cid = cJSON_GetObjectItem(root, "cid");
    if (!cJSON_IsObject(dps)) {
        cJSON_Delete(root);
        PR_ERR("json fail");
        return OPRT_COM_ERROR;
    }
    DEV_CNTL_N_S* node = cJSON_IsString(cid) ? get_dev_cntl(cid->valuestring) : get_gw_dev_cntl();
    if (node == nullptr) {
        cJSON_Delete(root);
        return kDevNotFound;
    }
    const TIME_T now = uni_time_get_posix();
    gw_dev_lock();
    for (const cJSON* m = dps->child; m != nullptr; m = m->next) {
        DP_CNTL_S* dp = sf_find_dp(node, m->string != nullptr ? atoi(m->string) : -1);
        if (dp == nullptr) {
            PR_ERR("dp_cntl is null");
            break; // this one and every later one stay as they are
        }
        if (dp->dp_desc.mode == M_WR) {
            continue;
        }
        // An answer to an older report confirms only the value it carried: a
        // newer one sent since (or refused and waiting for the re-sync) keeps
        // its state, or it would never be sent again.
        QZ_OBJ_DP_VALUE_U acked{};
        // Non-object points have no cached value to compare, so they always take the new state.
        const bool same = !only_same || dp->dp_desc.type != T_OBJ ||
                          (sf_value_read(dp, m, FALSE, &acked) && sf_value_same(dp, &acked));
        if (same) {
            dp->pv_stat = stat;
        }
        if (flow) {
            DP_REPT_CNTL_S& f = dp->rept_cntl;
            // Inside the window the count grows, masked to 16 bits; outside it a new window starts
            // now with a count of 1. With a 60-second window from 100, a report at 130 raises 2 to
            // 3, and one at 200 starts a new window at 200.
            if (static_cast<UINT_T>(now - f.fir_rept_timestamp) < f.cir_time) {
                f.cir_rept_items = (f.cir_rept_items + 1) & 0xFFFF;
            } else {
                f.fir_rept_timestamp = now;
                f.cir_rept_items = 1;
            }
        }
    }
    gw_dev_unlock();
    cJSON_Delete(root);
    return OPRT_OK;
}

} // namespace

// Packs cached object values that the cloud has not confirmed into {"<id>":value,...}, skipping
// write-only, non-object, nonzero-stat and unset points. With max_len, packing stops after the
// point that brings the estimate to max_len. It returns NULL when nothing was packed or on
// failure.
CHAR_T* sf_pack_local_obj_dp_data(DEV_CNTL_N_S* node, UINT_T max_len, BOOL_T add_dev_id, BOOL_T* pack_over,
                                  BOOL_T reset_flow_ctl)
{
    if (node == nullptr) {
        return nullptr;
    }
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) {
        return nullptr;
    }
    gw_dev_lock();
    UINT_T size = 0;
    int i = 0;
    for (; i < node->dp_num; ++i) {
        DP_CNTL_S& dp = node->dp[i];
        if (dp.dp_desc.mode == M_WR || dp.dp_desc.type != T_OBJ || dp.dp_desc.stat != 0 ||
            dp.pv_stat == INVALID || dp.pv_stat == VALID_CLOUD) {
            continue;
        }
        // Clearing the count lets the report that follows pass flow control whenever the limit is
        // above 0.
        if (reset_flow_ctl) {
            dp.rept_cntl.cir_rept_items = 0;
        }
        cJSON* v = sf_dp_json_value(&dp);
        if (v == nullptr) {
            PR_ERR("unsupported dp type");
            continue;
        }
        // A rough size estimate of 10 per member plus any string's length: three numbers and the
        // string "open" give 44.
        size += 10 + (cJSON_IsString(v) ? static_cast<UINT_T>(strlen(v->valuestring)) : 0);
        char key[4];
        snprintf(key, sizeof(key), "%u", dp.dp_desc.dp_id);
        cJSON_AddItemToObject(obj, key, v);
        if (max_len > 0 && size >= max_len) {
            PR_DEBUG("reach MaxLen %u %u", size, max_len);
            ++i;
            break;
        }
    }
    // False when the loop stopped early or the last point reached max_len, so an exactly full
    // final pack still reports more to come.
    const bool complete = i >= node->dp_num && !(max_len > 0 && size >= max_len);
    gw_dev_unlock();
    // size is 0 only if nothing was added, since each member adds at least 10; *pack_over is then
    // left untouched.
    if (size == 0) {
        cJSON_Delete(obj);
        PR_DEBUG("Nothing To Pack");
        return nullptr;
    }
    if (pack_over != nullptr) {
        *pack_over = complete ? TRUE : FALSE;
    }
    char* text = cJSON_PrintUnformatted(obj);
    cJSON_Delete(obj);
    if (text == nullptr) {
        PR_ERR("Json Print fail");
        return nullptr;
    }
    CHAR_T* out = nullptr;
    if (add_dev_id) {
        if (sf_add_devid_time_to_dpstr(node, text, nullptr, &out) != OPRT_OK) {
            out = nullptr;
        }
    } else {
        const size_t n = strlen(text) + 1;
        out = static_cast<CHAR_T*>(Malloc(n));
        if (out != nullptr) {
            memcpy(out, text, n);
        }
    }
    cJSON_free(text);
    return out;
}

// Re-sync timer. For each device not marked deleted, it packs about 300 bytes of unconfirmed
// values and reports them without LAN. It re-arms when the network is down, a pack was cut short,
// or a send failed with anything but kMqttDown.
VOID_T sf_tmm_dp_sync_cb(TM_MSG_S*)
{
    if (cloud_unreachable(GNS_WAN_VALID)) {
        PR_DEBUG("NetWork Unavailable. schedule again, %d", get_gw_nw_status());
        sf_arm_sync();
        return;
    }
    // The ids first: packing and reporting take dev_mutex themselves.
    std::vector<std::string> ids;
    gw_dev_lock();
    for (const DEV_CNTL_N_S* n = get_gw_cntl()->dev; n != nullptr; n = n->next) {
        if (!n->dev_delete) {
            ids.emplace_back(n->dev_if.id);
        }
    }
    gw_dev_unlock();
    bool again = false;
    for (const std::string& id : ids) {
        PR_DEBUG("Start To Sync Dev:%s", id.c_str());
        BOOL_T over = TRUE;
        // A device removed since its id was read yields a NULL node, and packing then returns NULL
        // with over still TRUE.
        CHAR_T* text = sf_pack_local_obj_dp_data(get_dev_cntl(id.c_str()), 300, FALSE, &over, TRUE);
        if (!over) {
            PR_DEBUG("DP Msg Too Long, schedule again");
            again = true;
        }
        if (text == nullptr) {
            continue;
        }
        const OPERATE_RET ret = sf_dp_report_aysnc(id.c_str(), FALSE, FILTER_OBJ, text, nullptr, FALSE, 10,
                                                   obj_dp_report_async_cb, nullptr, nullptr);
        Free(text);
        if (ret != OPRT_OK && ret != kMqttDown) {
            PR_ERR("__sf_dp_report_aysnc fail %d, schedule again", ret);
            again = true;
        }
    }
    if (again) {
        sf_arm_sync();
    }
    PR_DEBUG("Sync Finish");
}
