// Everything the main channel publishes.
#include "device/mqc/mqc_app_internal.h"

#include "base/crypto/crc32.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/sys/system.h"
#include "base/time/uni_time.h"
#include "cloud/api/cloud_api_text.h"
#include "device/dp/smart_frame.h"
#include "device/guard/cmd_guard_seq.h"
#include "device_core/gw_cntl.h"
#include "device_core/log_seq.h"
#include "device_core/payload_codec.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Protocol numbers used by the publishers below; reports use 4 and the signal answer 23, written
// inline.
constexpr UINT_T kProgressProtocol = 16;
constexpr UINT_T kDoorbellProtocol = 43;
constexpr UINT_T kLogNotifyProtocol = 45;
constexpr UINT_T kRtcProtocol = 302;
constexpr UINT_T kDoorbellAnswerProtocol = 308;
// Limit in characters, not counting the terminator.
constexpr size_t kDoorbellAnswerMax = 127;

// Connection state 1 is the only state that counts as online.
bool online()
{
    return get_mqc_conn_stat() == 1;
}

// Packs and publishes one document. It does not check the connection itself, so its callers do.
// The plain copy is requested only when enable_time_check is set. It is freed right after the
// guard notes it. The packed buffer is freed after the publish call on either result.
OPERATE_RET prot_data_rept(const CHAR_T* topic, UINT_T pro, UINT_T seq, const CHAR_T* data, BYTE_T qos,
                           UINT_T to_lmt, MQ_PUB_ASYNC_IFM_CB cb, VOID_T* prv_data)
{
    PR_DEBUG("Send MQTT Msg.P:%d N:%d Q:%d", pro, seq, qos);
    BYTE_T* out = nullptr;
    UINT_T out_len = 0;
    // On a plain link the guard remembers what went out: sent back, or cut
    // into blocks for a command, it is the device's own (over TLS nobody sees it).
    MQC_APP_MGR_S* mgr = mqc_mgr();
    CHAR_T* plain = nullptr;
    // Numbered in the device's own range: sent back, it is told from a command.
    OPERATE_RET ret = pack_data_with_cmd_plain(DP_CMD_MQ, data, pro, cmd_guard_own_seq(seq), &out, &out_len,
                                               mgr->enable_time_check ? &plain : nullptr);
    if (ret != OPRT_OK) {
        PR_ERR("pack_data_with_cmd err:%d", ret);
        return ret;
    }
    if (plain != nullptr) {
        // The guard stamps each sent document with the current POSIX time.
        cmd_guard_note_sent(&mgr->replay, plain, uni_time_get_posix());
        Free(plain);
    }
    {
        const MqcClient client;
        ret = mqtt_publish_async(client.get(), topic, qos, out, out_len, to_lmt, cb, prv_data);
    }
    if (ret != OPRT_OK) {
        PR_ERR("mqc_pub_async err:%d", ret);
    }
    Free(out);
    return ret;
}

// The offline test comes first, so a null rfc_da while offline gives OPRT_MQC_OFFLINE. The serial
// number comes from the message itself and is not fresh; the protocol is 4.
OPERATE_RET rept_msg_data(const RFC_DATA_S* rfc_da, BYTE_T qos, UINT_T to_lmt, MQ_PUB_ASYNC_IFM_CB cb,
                          VOID_T* prv_data)
{
    if (!online()) {
        return OPRT_MQC_OFFLINE;
    }
    if (rfc_da == nullptr || rfc_da->data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const auto* msg = reinterpret_cast<const MSG_DATA_S*>(rfc_da->data);
    return prot_data_rept(mqc_mgr()->send_topic, 4, msg->serno, msg->data, qos, to_lmt, cb, prv_data);
}

// Only logs a failed or timed-out progress report.
VOID_T progress_done(OPERATE_RET op_ret, VOID_T* prv_data)
{
    (void)prv_data;
    if (op_ret != OPRT_OK) {
        PR_ERR("report upgrade status through mqtt timeout..%d", op_ret);
    }
}

// Lives on mqc_custom_pub_sync's stack. sync_done writes result before posting, so the waiter
// reads it only after the wait.
struct SyncWait {
    SEM_HANDLE sem = nullptr;
    OPERATE_RET result = OPRT_MQ_ACK_TIMEOUT;
};

VOID_T sync_done(OPERATE_RET op_ret, VOID_T* prv_data)
{
    auto* w = static_cast<SyncWait*>(prv_data);
    w->result = op_ret;
    PostSemaphore(w->sem);
}

} // namespace

// Each call takes a fresh serial number from sf_get_serial_no.
OPERATE_RET mqc_prot_data_rept_seq(UINT_T pro, const CHAR_T* data, BYTE_T qos, UINT_T to_lmt,
                                   MQ_PUB_ASYNC_IFM_CB cb, VOID_T* prv_data)
{
    if (!online()) {
        return OPRT_MQC_OFFLINE;
    }
    return prot_data_rept(mqc_mgr()->send_topic, pro, sf_get_serial_no(), data, qos, to_lmt, cb, prv_data);
}

OPERATE_RET mqc_dp_report_async(const RFC_DATA_S* rfc_da, UINT_T to_lmt, MQ_PUB_ASYNC_IFM_CB cb,
                                VOID_T* prv_data)
{
    // DP reports go at QoS 1 with the caller's callback and time limit.
    return rept_msg_data(rfc_da, 1, to_lmt, cb, prv_data);
}

OPERATE_RET mqc_obj_dp_query(const RFC_DATA_S* rfc_da)
{
    // The object query answer goes at QoS 0 without a callback.
    return rept_msg_data(rfc_da, 0, 0, nullptr, nullptr);
}

OPERATE_RET mqc_send_p2p_mqtt_msg(UINT_T protocol, const CHAR_T* p_data)
{
    return mqc_prot_data_rept_seq(protocol, p_data, 0, 0, nullptr, nullptr);
}

OPERATE_RET mqc_send_custom_mqtt_msg(UINT_T protocol, const CHAR_T* p_data)
{
    return mqc_send_p2p_mqtt_msg(protocol, p_data);
}

// len is not used. devid is only checked for null, and the text goes at QoS 0 on protocol 302.
OPERATE_RET mqc_p2p_data_rept_v41(const CHAR_T* devid, const CHAR_T* pData, INT_T len)
{
    (void)len;
    if (devid == nullptr || pData == nullptr) {
        PR_ERR("input failed");
        return OPRT_COM_ERROR;
    }
    return mqc_send_p2p_mqtt_msg(kRtcProtocol, pData);
}

OPERATE_RET mqc_send_mqtt_msg_with_topic(const CHAR_T* topic, UINT_T protocol, const CHAR_T* p_data)
{
    // Only the client's existence is checked here, not the connection state. The temporary hold
    // ends with the condition, and prot_data_rept takes its own.
    if (topic == nullptr || p_data == nullptr || MqcClient().get() == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return prot_data_rept(topic, protocol, sf_get_serial_no(), p_data, 1, 0, nullptr, nullptr);
}

OPERATE_RET mqc_custom_pub_async(const BYTE_T* data, UINT_T len, const CHAR_T* topic, BYTE_T qos,
                                 UINT_T to_lmt, MQ_PUB_ASYNC_IFM_CB cb, VOID_T* prv_data)
{
    if (!online()) {
        PR_ERR("mqc is offline");
        return OPRT_MQC_OFFLINE;
    }
    const MqcClient client;
    return mqtt_publish_async(client.get(), topic, qos, data, len, to_lmt, cb, prv_data);
}

// The wait has no limit of its own; timeout reaches the client as to_lmt. The semaphore, made
// empty with a maximum of 1, is released on both the failure and the success path.
OPERATE_RET mqc_custom_pub_sync(const BYTE_T* data, UINT_T len, const CHAR_T* topic, BYTE_T qos,
                                UINT_T timeout)
{
    if (qos == 0) {
        // A QoS 0 publish is never completed by the client: nothing to wait for.
        return mqc_custom_pub_async(data, len, topic, 0, timeout, nullptr, nullptr);
    }
    SyncWait w;
    OPERATE_RET ret = CreateAndInitSemaphore(&w.sem, 0, 1);
    if (ret != OPRT_OK) {
        PR_ERR("create seme fails %d", ret);
        return ret;
    }
    ret = mqc_custom_pub_async(data, len, topic, qos, timeout, sync_done, &w);
    if (ret != OPRT_OK) {
        PR_ERR("mqc_custom_pub_async err:%d", ret);
        ReleaseSemaphore(w.sem);
        return ret;
    }
    WaitSemaphore(w.sem);
    ReleaseSemaphore(w.sem);
    return w.result;
}

// Any percent over 100 is refused before the online test. With percent 50, tp 0 and devid "a1" the
// text is {"progress":"50","firmwareType":0,"cid":"a1"}. Without devid the object just closes
// after firmwareType.
OPERATE_RET mqc_upgd_progress_rept_v41(UINT_T percent, const CHAR_T* devid, BYTE_T tp)
{
    if (percent > 100) {
        PR_ERR("input invalid:%d", percent);
        return OPRT_INVALID_PARM;
    }
    if (!online()) {
        return OPRT_MQC_OFFLINE;
    }
    // Through the codec like every publish: on a plain link no listener reads it.
    CHAR_T head[80];
    std::snprintf(head, sizeof head, "{\"progress\":\"%u\",\"firmwareType\":%d", percent, tp);
    std::string text = head;
    text += devid != nullptr ? ",\"cid\":\"" + cloud_json_esc(devid) + "\"}" : std::string("}");
    return mqc_prot_data_rept_seq(kProgressProtocol, text.c_str(), 1, 0, progress_done, nullptr);
}

OPERATE_RET mqc_door_bell_press_generic(const CHAR_T* etype, UINT_T current_time, const CHAR_T* suffix)
{
    if (etype == nullptr || suffix == nullptr) {
        return OPRT_INVALID_PARM;
    }
    UINT_T wakeup = 0;
    gw_get_wakeup_data(&wakeup);
    CHAR_T num[48];
    // edata is the wakeup value in hex followed by the time in decimal. For example, 0x1a and 1700
    // give "1a1700". At most 18 characters fit the 48-byte buffer.
    std::snprintf(num, sizeof num, "%x%u", wakeup, current_time);
    const std::string t = std::to_string(current_time);
    // The filename is "<time>.<suffix>", using the same decimal time as "time".
    const std::string text = "{\"etype\":\"" + cloud_json_esc(etype) + "\",\"edata\":\"" + num +
                             "\",\"devId\":\"" + get_gw_cntl()->gw_if.id + "\",\"filename\":\"" + t + "." +
                             cloud_json_esc(suffix) + "\",\"time\":\"" + t + "\"}";
    return mqc_prot_data_rept_seq(kDoorbellProtocol, text.c_str(), 1, 0, nullptr, nullptr);
}

OPERATE_RET mqc_door_bell_answer(const CHAR_T* data)
{
    if (data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (!online()) {
        return OPRT_MQC_OFFLINE;
    }
    // The text goes into the message as JSON: cut, the cloud could not read it.
    if (strnlen(data, kDoorbellAnswerMax + 1) > kDoorbellAnswerMax) {
        PR_ERR("doorbell answer longer than %u characters refused", static_cast<UINT_T>(kDoorbellAnswerMax));
        return OPRT_INVALID_PARM;
    }
    return prot_data_rept(mqc_mgr()->send_topic, kDoorbellAnswerProtocol, 0, data, 1, 0, nullptr, nullptr);
}

OPERATE_RET mqc_log_notify(const CHAR_T* uuid, const CHAR_T* bucket, const CHAR_T* log_path,
                           const CHAR_T* logName, const CHAR_T* logSuf)
{
    if (uuid == nullptr || bucket == nullptr || log_path == nullptr || logName == nullptr) {
        PR_ERR("Param is null.");
        return OPRT_INVALID_PARM;
    }
    // logUrl joins the escaped path and name with "/".
    const std::string text = std::string("{\"success\":true,\"devId\":\"") + get_gw_cntl()->gw_if.id +
                             "\",\"logUrl\":\"" + cloud_json_esc(log_path) + "/" + cloud_json_esc(logName) +
                             "\",\"logSuf\":\"" + cloud_json_esc(logSuf) + "\",\"uuid\":\"" +
                             cloud_json_esc(uuid) + "\",\"bucket\":\"" + cloud_json_esc(bucket) + "\"}";
    PR_DEBUG("resp:%s", text.c_str());
    const OPERATE_RET ret = mqc_prot_data_rept_seq(kLogNotifyProtocol, text.c_str(), 0, 0, nullptr, nullptr);
    if (ret != OPRT_OK) {
        PR_ERR("mqc_prot_data_rept fails %d", ret);
    }
    return ret;
}

// No online test; the client's result is returned as is.
OPERATE_RET mqc_book_additional_topic(const CHAR_T* topic)
{
    const MqcClient client;
    return mqtt_book_additional_topic(client.get(), topic);
}

// Offline, the result is -1 without asking the client.
INT_T mqc_get_mqtt_socket_fd(VOID_T)
{
    if (!online()) {
        return -1;
    }
    const MqcClient client;
    return mqtt_get_socket_fd(client.get());
}

OPERATE_RET mqc_get_wakeup_data(BYTE_T* arr, UINT_T* len)
{
    if (arr == nullptr || len == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // At least 9 bytes are required, and *len is rewritten to the length used.
    if (*len < 9) {
        PR_ERR("the size of arr is too small  %u < 9", *len);
        return OPRT_INVALID_PARM;
    }
    const CHAR_T* lk = get_gw_cntl()->gw_actv.local_key;
    const UINT_T crc = hash_crc32i_total(lk, static_cast<USHORT_T>(std::strlen(lk)));
    const BYTE_T head[5] = {0x30, 0x07, 0x00, 0x01, 'w'};
    std::memcpy(arr, head, sizeof head);
    // The CRC is written high byte first: 0x11223344 gives 11 22 33 44 in arr[5] to arr[8].
    for (int i = 0; i < 4; ++i) {
        arr[5 + i] = static_cast<BYTE_T>(crc >> (24 - 8 * i));
    }
    *len = 9;
    return OPRT_OK;
}

OPERATE_RET mqc_get_heartbeat_data(BYTE_T* arr, UINT_T* len)
{
    if (arr == nullptr || len == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // At least 2 bytes are required, and *len becomes 2.
    if (*len < 2) {
        PR_ERR("the size of arr is too small  %u < 2", *len);
        return OPRT_INVALID_PARM;
    }
    arr[0] = 0xF0;
    arr[1] = 0x00;
    *len = 2;
    return OPRT_OK;
}
