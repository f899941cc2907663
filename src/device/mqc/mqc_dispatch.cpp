/*
 * Turns a received payload into a handled command. mqc_decode_payload decodes the payload to text
 * for a callback. mqc_dispatch_text then parses that text whole, checks its required members, its
 * integer protocol and its stamp, and asks the channel's accept callback. It sends any ackId and
 * runs the first table entry whose protocol matches. Each refusal frees the tree and returns
 * without acknowledging.
 */
#include "device/mqc/mqc_dispatch.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/json_whole.h"
#include "device/guard/cmd_guard_stamp.h"
#include "device/mqc/mqc_json.h"
#include "device_core/payload_codec.h"

#include <cstring>

BOOL_T mqc_decode_payload(const BYTE_T* data, UINT_T len, VOID_T (*handle)(const CHAR_T* text))
{
    CHAR_T* text = nullptr;
    const OPERATE_RET ret = parse_data_with_cmd(DP_CMD_MQ, data, len, &text);
    if (ret != OPRT_OK) {
        PR_ERR("parse_data_with_cmd error:%d", ret);
        return FALSE;
    }
    handle(text);
    // The decoded text is freed once handle returns, so handle must not keep the pointer.
    Free(text);
    return TRUE;
}

VOID_T mqc_dispatch_text(const CHAR_T* text, const MQC_DATA_HANDLER_S* tbl, UINT_T cnt, MQC_ACK_CB ack,
                         MQC_ACCEPT_CB accept)
{
    // The whole text or nothing: the replay guard's digest below is taken
    // over the text, so it must be exactly the document the handlers act on.
    cJSON* root = json_parse_whole_no_nul(text, strlen(text));
    if (root == nullptr) {
        mqc_log_masked("parse error data is ", text);
        return;
    }
    const cJSON* pro = mqc_json_num(root, "protocol");
    if (pro == nullptr || cJSON_GetObjectItem(root, "t") == nullptr ||
        cJSON_GetObjectItem(root, "data") == nullptr) {
        PR_ERR("param is no correct");
        cJSON_Delete(root);
        return;
    }
    UINT_T protocol = 0;
    TIME_T stamp = 0;
    // protocol must be an integer from 0 to UINT32_MAX, and cmd_guard_stamp must yield the stamp
    // that accept receives as t.
    if (!json_int_as<UINT_T>(pro, 0, UINT32_MAX, &protocol) || !cmd_guard_stamp(root, &stamp)) {
        PR_ERR("command refused: protocol %g not an integer, or t no whole stamp from 1 to 4294967295",
               pro->valuedouble);
        cJSON_Delete(root);
        return;
    }
    if (accept == nullptr) {
        PR_ERR("command refused: protocol %u on a channel without a guard", protocol);
        cJSON_Delete(root);
        return;
    }
    if (!accept(protocol, stamp, text, root)) {
        cJSON_Delete(root);
        return;
    }
    // The acknowledgement goes out before the handler runs, so a command whose handler fails or is
    // missing is still acknowledged.
    const CHAR_T* ack_id = mqc_json_str(root, "ackId");
    if (ack != nullptr && ack_id != nullptr) {
        ack(ack_id);
    }
    OPERATE_RET op_ret = OPRT_COM_ERROR;
    bool found = false;
    // Only the first entry with a matching mq_pro runs; later entries for the same protocol are
    // never reached.
    for (UINT_T i = 0; i < cnt; ++i) {
        if (tbl[i].mq_pro == protocol) {
            found = true;
            op_ret = tbl[i].handler(root);
            break;
        }
    }
    if (!found || op_ret != OPRT_OK) {
        PR_ERR("MQ Not Find %d Or Handler Err cnt:%d op_ret:%d", protocol, cnt, op_ret);
        mqc_log_masked("error:", text);
    }
    cJSON_Delete(root);
}
