// Commands from the cloud, the LAN and schedules, worked off on "dpmod": the
// target node, unknown ids dropped, values checked against the data point's
// declaration as reports are (a value that does not fit is refused), raw
// Base64 decoded; an all-unchanged command is answered from the cache.
#include "base/crypto/base64.h"
#include "base/log/log.h"
#include "base/mem/pool_ptr.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/log_esc.h"
#include "base/time/uni_time.h"
#include "device/dp/smart_frame_internal.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

template <typename T> using MallocPtr = std::unique_ptr<T, PoolFree>;

// A member key as a data-point id: its canonical decimal form only (digits,
// no leading zero), at most 255.
int key_dpid(const char* key)
{
    if (key == nullptr || *key == '\0' || strlen(key) > 3 || (key[0] == '0' && key[1] != '\0')) {
        return -1;
    }
    int id = 0;
    for (const char* p = key; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        id = id * 10 + (*p - '0');
    }
    return id <= 255 ? id : -1;
}

// Drops members that name no data point of the node; counts object members.
UINT_T validate(DEV_CNTL_N_S* node, cJSON* dps)
{
    UINT_T objs = 0;
    cJSON* item = dps->child;
    while (item != nullptr) {
        const DP_CNTL_S* dp = sf_find_dp(node, key_dpid(item->string));
        if (dp == nullptr) {
            PR_ERR("DP ID %s Invalid", log_esc(item->string != nullptr ? item->string : "").s);
            cJSON* next = item->next;
            cJSON_Delete(cJSON_DetachItemViaPointer(dps, item));
            item = next;
            continue;
        }
        if (dp->dp_desc.type == T_OBJ) {
            ++objs;
        }
        item = item->next;
    }
    return objs;
}

// The first data-point id named by two members, or -1: readers that keep the
// first or the last of such members would act differently.
int twice_named_dpid(const cJSON* dps)
{
    std::array<bool, 256> seen{};
    for (const cJSON* item = dps->child; item != nullptr; item = item->next) {
        const int id = key_dpid(item->string);
        if (id < 0) {
            continue;
        }
        if (seen[static_cast<size_t>(id)]) {
            return id;
        }
        seen[static_cast<size_t>(id)] = true;
    }
    return -1;
}

VOID_T deliver_raw(const DP_CNTL_S& dp, const cJSON* item, DP_CMD_TYPE_E tp, BYTE_T dtt_tp, CHAR_T* cid)
{
    const size_t text_len = strlen(item->valuestring);
    MallocPtr<QZ_RECV_RAW_DP_S> raw(
        static_cast<QZ_RECV_RAW_DP_S*>(Malloc(sizeof(QZ_RECV_RAW_DP_S) + text_len + 16)));
    if (raw == nullptr) {
        PR_ERR("malloc fail %d", static_cast<INT_T>(text_len + 16));
        return;
    }
    raw->cmd_tp = tp;
    raw->dtt_tp = dtt_tp;
    raw->cid = cid;
    raw->dpid = dp.dp_desc.dp_id;
    const INT_T n = ravu_base64_decode_n(item->valuestring, raw->data, text_len + 16);
    raw->len = n > 0 ? static_cast<UINT_T>(n) : 0;
    const DEV_RAW_DP_CMD_CB cb = get_gw_cntl()->cbs.dev_raw_dp_cb;
    if (cb != nullptr) {
        cb(raw.get());
    }
}

// Fills one object record; false when the member is refused: a value that
// does not fit the data point's declaration never reaches the application.
// unchanged is set when the data point already had that value.
bool convert(const DP_CNTL_S& dp, const cJSON* item, QZ_OBJ_DP_S* out, bool* unchanged)
{
    out->dpid = dp.dp_desc.dp_id;
    out->type = dp.dp_desc.prop_tp;
    out->time_stamp = static_cast<UINT_T>(uni_time_get_posix());
    *unchanged = false;
    if (!sf_value_read(&dp, item, TRUE, &out->value)) {
        return false;
    }
    *unchanged = dp.pv_stat != INVALID && sf_value_same(&dp, &out->value);
    return true;
}

// Whom a command is for and how it came.
struct CommandHead {
    CHAR_T* cid = nullptr; // null: the device itself
    BYTE_T dtt_tp = 0;
    DEV_CNTL_N_S* node = nullptr;
    cJSON* dps = nullptr;
};

// Reads the target node, the transfer type and the "dps" object; false when
// the command is dropped.
bool read_head(cJSON* root, CommandHead* h)
{
    cJSON* target = cJSON_GetObjectItem(root, "devId");
    if (target == nullptr) {
        target = cJSON_GetObjectItem(root, "cid");
    }
    if (cJSON_IsString(target) && !sf_is_own_id(target->valuestring)) {
        h->cid = target->valuestring;
    }
    const cJSON* ctype = cJSON_GetObjectItem(root, "ctype");
    if (cJSON_IsNumber(ctype) && !json_int_as<BYTE_T>(ctype, 0, 3, &h->dtt_tp)) {
        PR_ERR("dp transfer type error type is :%g", ctype->valuedouble);
    }
    h->dps = cJSON_GetObjectItem(root, "dps");
    if (!cJSON_IsObject(h->dps)) {
        PR_ERR("__smt_frm_cmd_prep error:%d", OPRT_INVALID_PARM);
        return false;
    }
    const int twice = twice_named_dpid(h->dps);
    if (twice >= 0) {
        PR_ERR("command refused: data point %d named twice", twice);
        return false;
    }
    h->node = h->cid != nullptr ? get_dev_cntl(h->cid) : get_gw_dev_cntl();
    if (h->node == nullptr) {
        PR_ERR("can't find device");
        PR_ERR("__smt_frm_cmd_prep error:%d", OPRT_COM_ERROR);
        return false;
    }
    return true;
}

// What the members of one command turned into.
struct CommandParts {
    MallocPtr<QZ_RECV_OBJ_DP_S> rec; // the object data points; null when none
    std::vector<BYTE_T> unchanged;   // ids whose value is already held
    std::vector<std::pair<const DP_CNTL_S*, cJSON*>> raws;
};

// Sorts the checked members into the object record and the raw ones; call
// with the device lock held. False when the record cannot be had.
bool sort_members(DP_CMD_TYPE_E tp, const CommandHead& h, UINT_T objs, int members, CommandParts* p)
{
    if (objs > 0) {
        p->rec.reset(
            static_cast<QZ_RECV_OBJ_DP_S*>(Malloc(sizeof(QZ_RECV_OBJ_DP_S) + objs * sizeof(QZ_OBJ_DP_S))));
        if (p->rec == nullptr) {
            PR_ERR("malloc error obj_dp_cnt:%u", objs);
            PR_ERR("__smt_frm_cmd_prep error:%d", OPRT_MALLOC_FAILED);
            return false;
        }
        p->rec->cmd_tp = tp;
        p->rec->dtt_tp = h.dtt_tp;
        p->rec->cid = h.cid;
        p->rec->dps_cnt = 0;
    }
    // Sized by the members: repeated keys can name one data point many times.
    p->unchanged.reserve(static_cast<size_t>(members));
    for (cJSON* item = h.dps->child; item != nullptr; item = item->next) {
        const DP_CNTL_S* dp = sf_find_dp(h.node, key_dpid(item->string));
        if (dp->dp_desc.type == T_RAW && cJSON_IsString(item)) {
            p->raws.emplace_back(dp, item);
            continue;
        }
        if (dp->dp_desc.type != T_OBJ) {
            // The record has room for object data points only.
            PR_ERR("dp %d of type %d skipped: %d", dp->dp_desc.dp_id, dp->dp_desc.type, OPRT_SF_DP_SKIPPED);
            continue;
        }
        QZ_OBJ_DP_S* out = &p->rec->dps[p->rec->dps_cnt];
        bool same = false;
        if (!convert(*dp, item, out, &same)) {
            continue;
        }
        ++p->rec->dps_cnt;
        if (same) {
            p->unchanged.push_back(dp->dp_desc.dp_id);
        }
    }
    return true;
}

// Hands the parts to the application. An all-unchanged command is answered
// from the cache: before the callback, or after it for transfer type 3.
VOID_T deliver(DP_CMD_TYPE_E tp, const CommandHead& h, const CommandParts& p)
{
    // Raw members go out one by one, outside the lock: the callback may report.
    for (const auto& r : p.raws) {
        deliver_raw(*r.first, r.second, tp, h.dtt_tp, h.cid);
    }
    const bool all_same = p.rec != nullptr && p.rec->dps_cnt > 0 && p.unchanged.size() == p.rec->dps_cnt;
    auto answer = [&] {
        const OPERATE_RET ret =
            sf_response_query_obj_dp(h.node, p.unchanged.data(), static_cast<UINT_T>(p.unchanged.size()));
        if (ret != OPRT_OK) {
            PR_ERR("sf_obj_dp_qry_dpid error:%d  %d %d", ret, static_cast<INT_T>(p.unchanged.size()),
                   h.dtt_tp);
        }
    };
    if (all_same && h.dtt_tp != 3) {
        answer();
    }
    const DEV_OBJ_DP_CMD_CB cb = get_gw_cntl()->cbs.dev_obj_dp_cb;
    if (p.rec != nullptr && p.rec->dps_cnt > 0 && cb != nullptr) {
        cb(p.rec.get());
    }
    if (all_same && h.dtt_tp == 3) {
        answer();
    }
}

VOID_T run_command(DP_CMD_TYPE_E tp, cJSON* root)
{
    PR_DEBUG("Rev Cmd %d", tp);
    CommandHead h;
    if (!read_head(root, &h)) {
        return;
    }
    CommandParts parts;
    gw_dev_lock();
    const UINT_T objs = validate(h.node, h.dps);
    const int members = cJSON_GetArraySize(h.dps);
    if (members == 0) {
        gw_dev_unlock();
        return;
    }
    const bool sorted = sort_members(tp, h, objs, members, &parts);
    gw_dev_unlock();
    if (sorted) {
        deliver(tp, h, parts);
    }
}

} // namespace

// The command handler on "dpmod": frees the posted record and its tree.
VOID_T sf_gw_dev_cmd_cb(MESSAGE* msg)
{
    auto* cmd = static_cast<SF_GW_DEV_CMD_S*>(msg->pMsgData);
    if (cmd == nullptr) {
        return;
    }
    run_command(cmd->tp, cmd->cmd_js);
    cJSON_Delete(cmd->cmd_js);
    Free(cmd);
}
