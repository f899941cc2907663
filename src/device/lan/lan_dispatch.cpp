// The frame dispatch of the LAN link: each whole frame a client sent, by
// type. Commands and signed queries pass the replay guard; what a client may
// do beyond that, and who hears the result, is the key-holder policy's.
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/json_whole.h"
#include "base/outside_text/log_esc.h"
#include "device/dp/smart_frame.h"
#include "device/guard/cmd_guard_seq.h"
#include "device/lan/lan_cfg_frames.h"
#include "device/lan/lan_keyholder.h"
#include "device/lan/lan_keys.h"
#include "device/lan/lan_link.h"
#include "device_core/gw_cntl.h"
#include "device_core/payload_codec.h"
#include "device_core/upgrade_state.h"

#include <cJSON.h>

#include <cstring>

namespace
{

// Anyone on the network who captured a command could send it again: a
// command is taken once, and only with a stamp the guard judges fresh.
BOOL_T guard_takes(LAN_PRO_CNTL_S* ctx, const CHAR_T* text)
{
    return cmd_guard_take(&ctx->replay, text, lan_wall_s(ctx), lan_synced(ctx));
}

VOID_T dp_command(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f)
{
    PR_DEBUG("Rev TP CMD %u", f->fr_type);
    CHAR_T* text = nullptr;
    OPERATE_RET ret = parse_data_with_cmd(DP_CMD_LAN, f->data, f->data_len, &text);
    if (ret != OPRT_OK) {
        PR_ERR("Cmd Parse Fails %d.Cannot handle", ret);
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "parse data error");
        PR_ERR("recv cmd and process error");
        return;
    }
    // The whole text or nothing: the replay guard's digest is taken over the
    // text, so it must be exactly the document the command acts on.
    cJSON* root = json_parse_whole_no_nul(text, std::strlen(text));
    if (root == nullptr || !cJSON_IsObject(cJSON_GetObjectItem(root, "dps"))) {
        Free(text);
        PR_ERR("Json Cmd Lack devId or dps");
        cJSON_Delete(root);
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "data format error");
        PR_ERR("recv cmd and process error");
        return;
    }
    if (cmd_guard_seq_is_own(root)) {
        Free(text);
        cJSON_Delete(root);
        PR_ERR("command refused: a sequence number of the device's own documents");
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "data format error");
        return;
    }
    // Judged before it may be dropped: a command dropped while the firmware
    // downloads, or by a full queue, is still met, and its bytes sent again
    // later are a repeat.
    // In a session the frame is fresh by its counter under keys of this
    // connection alone: no clock, no table of stamps.
    const BOOL_T taken = f->sealed ? TRUE : guard_takes(ctx, text);
    Free(text);
    if (!taken) {
        cJSON_Delete(root);
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "data format error");
        return;
    }
    lan_kh_command_taken(ctx, fd);
    if (upgrade_state() == UPGRADE_DOWNLOADING) {
        cJSON_Delete(root);
        PR_ERR("gw is upgrade %d.Cannot handle", EXT_GW_UPGRD);
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "device is upgrading...");
        PR_ERR("recv cmd and process error");
        return;
    }
    PR_DEBUG("Rev TP CMD. Send to User");
    SF_GW_DEV_CMD_S cmd{DP_CMD_LAN, root};
    ret = sf_send_gw_dev_cmd(&cmd);
    if (ret != OPRT_OK) {
        PR_ERR("send_gw_dev_cmd error:%d", ret);
        cJSON_Delete(root);
        PR_ERR("recv cmd and process error");
        return;
    }
    lan_answer_ok(ctx, fd, f->fr_num, f->fr_type);
}

// Types 10 and 16: the values the cloud has not confirmed yet, to the asker.
// A query's document, logged masked; NULL (answered "data format error")
// when it is not one whole JSON document.
cJSON* query_document(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f, const CHAR_T* text,
                      const CHAR_T* what)
{
    CHAR_T* masked = json_mask_secrets(text);
    PR_DEBUG("%s%s", what, log_esc(masked != nullptr ? masked : "").s);
    Free(masked);
    cJSON* root = json_parse_whole_no_nul(text, std::strlen(text));
    if (root == nullptr) {
        PR_ERR("Json Parse Fails");
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "data format error");
    }
    return root;
}

VOID_T query_pending(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f, const CHAR_T* text)
{
    cJSON* root = query_document(ctx, fd, f, text, "Rev Query Cmd ");
    if (root == nullptr) {
        return;
    }
    const cJSON* cid = cJSON_GetObjectItem(root, "cid");
    DEV_CNTL_N_S* node = cJSON_IsString(cid) ? get_dev_cntl(cid->valuestring) : get_gw_dev_cntl();
    cJSON_Delete(root);
    if (node == nullptr) {
        PR_ERR("devId Not Find");
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "devid not found");
        return;
    }
    CHAR_T* pack = sf_pack_local_obj_dp_data(node, 0, TRUE, nullptr, TRUE);
    if (pack == nullptr) {
        PR_DEBUG("nothing to report app query");
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "json obj data unvalid");
        return;
    }
    PR_DEBUG("Send Query To App:%s", pack);
    lan_send_to(ctx, fd, f->fr_num, f->fr_type, 0, reinterpret_cast<const BYTE_T*>(pack),
                static_cast<UINT_T>(strlen(pack)), TRUE);
    Free(pack);
}

// Type 18: the application reports the values, to the key holders. From a
// client without the key it makes no report to anyone: it is answered, to
// the asker alone, as a query that failed.
VOID_T query_dp(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f, const CHAR_T* text)
{
    cJSON* root = query_document(ctx, fd, f, text, "Rev Query Dp Data:");
    if (root == nullptr) {
        return;
    }
    if (!lan_kh_is_keyed(ctx, fd)) {
        cJSON_Delete(root);
        PR_ERR("data-point query refused: the connection does not hold the key");
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "query dp failed");
        return;
    }
    const OPERATE_RET q =
        sf_respone_obj_dp_query(cJSON_GetObjectItem(root, "cid"), cJSON_GetObjectItem(root, "dpId"));
    cJSON_Delete(root);
    if (q != OPRT_OK) {
        PR_ERR("sf_respone_obj_dp_query error:%d", q);
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "query dp failed");
        PR_ERR("recv query dp error");
        return;
    }
    lan_answer_ok(ctx, fd, f->fr_num, f->fr_type);
}

// A query's data in the codec's signed format: the device's own signed
// version text in front (an AES block under the stage key begins so once in
// 2^24 frames; such a query then fails its signature and is refused).
bool signed_form(const LAN_PRO_CNTL_S* ctx, const LAN_APP_FRAME_S* f)
{
    const CHAR_T* ver = ctx->policy.version;
    return ctx->policy.signs && f->data_len > PRO_FORMAT_A_HEAD &&
           std::memcmp(f->data, ver, PRO_VER_LEN) == 0;
}

// The decrypted text of a frame other than a command; NULL (answered
// "parse data error") when it does not decode, or its signature fails.
CHAR_T* frame_text(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f, bool as_signed)
{
    CHAR_T* text = nullptr;
    OPERATE_RET ret = OPRT_OK;
    if (as_signed) {
        ret = parse_data_with_cmd(DP_CMD_LAN, f->data, f->data_len, &text);
    } else {
        BYTE_T key[LAN_KEY_LEN];
        lan_stage_key(key);
        ret = lan_decrypt_json(key, f->data, f->data_len, &text);
    }
    if (ret != OPRT_OK) {
        PR_ERR("Cmd Parse Fails %d.Cannot handle", ret);
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "parse data error");
        return nullptr;
    }
    return text;
}

VOID_T heartbeat(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S*)
{
    lan_answer_ok(ctx, fd, 0, FRM_TP_HB);
}

VOID_T query(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f)
{
    const bool as_signed = signed_form(ctx, f);
    CHAR_T* text = frame_text(ctx, fd, f, as_signed);
    if (text == nullptr) {
        return;
    }
    if (!f->sealed && lan_kh_query(ctx, fd, f->fr_type, text, as_signed ? TRUE : FALSE) == LAN_KH_REFUSED) {
        Free(text);
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "data format error");
        return;
    }
    if (f->fr_type == FRM_TP_QUERY_DP) {
        query_dp(ctx, fd, f, text);
    } else {
        query_pending(ctx, fd, f, text);
    }
    Free(text);
}

VOID_T configure(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f)
{
    CHAR_T* text = frame_text(ctx, fd, f, false);
    if (text == nullptr) {
        return;
    }
    const CHAR_T* err = lan_cfg_frame(f->fr_type, text);
    Free(text);
    if (err != nullptr) {
        lan_answer_error(ctx, fd, f->fr_num, f->fr_type, err);
    } else {
        lan_answer_ok(ctx, fd, f->fr_num, f->fr_type);
    }
}

VOID_T signalling(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f)
{
    CHAR_T* text = frame_text(ctx, fd, f, false);
    if (text == nullptr) {
        return;
    }
    const LAN_IPC_FRM_RECV_CB cb = ctx->ipc_cb;
    if (cb != nullptr) {
        (void)cb(fd, get_gw_cntl()->gw_if.id, text, static_cast<UINT_T>(strlen(text)));
    }
    Free(text);
}

} // namespace

namespace
{

struct Route {
    UINT_T type;
    LAN_GATE_E gate;
    VOID_T (*handler)(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f);
};

// Every frame type the link takes, with who may send it. Under "4.0" the
// server took only frames of an open session, so every sender here holds
// the key; under the legacy versions a command or a signed query shows it
// in its handler.
constexpr Route kRoutes[] = {
    {FRM_TP_HB, LAN_GATE_ANY, heartbeat},
    {FRM_TP_CMD, LAN_GATE_ANY, dp_command},
    {FRM_TP_NEW_CMD, LAN_GATE_ANY, dp_command},
    {FRM_QUERY_STAT, LAN_GATE_ANY, query},
    {FRM_QUERY_STAT_NEW, LAN_GATE_ANY, query},
    {FRM_TP_QUERY_DP, LAN_GATE_ANY, query}, // answered "query dp failed" without the key
    {FRM_TP_BIND_TOKEN, LAN_GATE_CONFIGURE, configure},
    {FRM_TP_PERMIT_JOIN, LAN_GATE_CONFIGURE, configure},
    {FRM_TP_WIFI_CHANGE, LAN_GATE_CONFIGURE, configure},
    {FRM_LAN_EXT_STREAM, LAN_GATE_SIGNAL, signalling},
};

} // namespace

LAN_GATE_VERDICT_E lan_gate_judge(LAN_GATE_E gate, BOOL_T keyed, BOOL_T activated)
{
    if (gate == LAN_GATE_ANY || keyed || !activated) {
        return LAN_GATE_PASS;
    }
    return gate == LAN_GATE_CONFIGURE ? LAN_GATE_ANSWER_REFUSED : LAN_GATE_SILENT_REFUSED;
}

VOID_T lan_pro_dispatch(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f)
{
    const Route* route = nullptr;
    for (const Route& r : kRoutes) {
        route = r.type == f->fr_type ? &r : route;
    }
    if (route == nullptr) {
        PR_ERR("frame type %u refused: the link has no such type", f->fr_type);
        return;
    }
    if (f->fr_type != FRM_TP_HB) {
        PR_DEBUG("Process Data. Num:%u Type:%u Len:%u", f->fr_num, f->fr_type, f->data_len);
    }
    const LAN_GATE_VERDICT_E v =
        lan_gate_judge(route->gate, lan_kh_is_keyed(ctx, fd), get_gw_wsm_stat() == GW_ACTIVED ? TRUE : FALSE);
    if (v != LAN_GATE_PASS) {
        PR_ERR("frame type %u refused: the connection does not hold the key", f->fr_type);
        if (v == LAN_GATE_ANSWER_REFUSED) {
            lan_answer_error(ctx, fd, f->fr_num, f->fr_type, "data format error");
        }
        return;
    }
    route->handler(ctx, fd, f);
}
