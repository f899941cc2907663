/*
 * Dispatches camera-specific MQTT protocols (300, 301, 302, 304, 307, 308 and 312) to callbacks
 * that the application services register. The setters store each callback in its own atomic slot
 * of s_ctrl. Each parser loads its slot once into a local, checks the message fields it needs, and
 * then calls that local, so the pointer it tested is the one it calls. iot_register_extra_mqt_cb
 * binds the parsers to their protocol numbers through the MQTT app. A missing callback usually
 * returns OPRT_OK and drops the message; protocol 307 instead returns
 * OPRT_CLOUD_STORAGE_EVENT_NO_CB.
 */
#include "device/ipc/ipc_mqt_process.h"

#include "base/log/log.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/log_esc.h"
#include "device/iot/ravu_iot_mqtt.h"
#include "device/mqc/mqc_json.h"
#include "device_core/gw_cntl.h"

#include <atomic>
#include <cstring>

namespace
{

// The services set their callbacks while the channel's thread may already
// be reading them (the P2P module logs in after the channel is up): each is
// an atomic of its own.
struct Ctrl {
    std::atomic<IPC_MQT_URL_CB> echo_show_cb{nullptr};
    std::atomic<IPC_MQT_ACTION_MODE_CB> cloud_storage_order_cb{nullptr};
    std::atomic<IPC_MQT_STORAGE_EVENT_CB> cloud_storage_event_cb{nullptr};
    std::atomic<IPC_MQT_URL_CB> chromecast_cb{nullptr};
    std::atomic<IPC_MQT_DOORBELL_STATUS_CB> doorbell_status_cb{nullptr};
    std::atomic<IPC_RTC_MQTT_DATA_CB> rtc_msg_cb{nullptr};
    std::atomic<IPC_MQT_ACTION_MODE_CB> cloud_ai_cb{nullptr};
    std::atomic<IPC_MQT_LOCAL_AI_CB> local_ai_cb{nullptr};
    std::atomic<IPC_MQT_WIFI_MIGRATE_CB> wifi_migrate_cb{nullptr};
    std::atomic<IPC_MQT_MOTO_MSG_CB> moto_msg_cb{nullptr};
};
Ctrl s_ctrl;

bool eq(const CHAR_T* a, const CHAR_T* b)
{
    // Callers pass only strings already checked for null.
    return std::strcmp(a, b) == 0;
}

// 302 and 312 share their checks: a root with a "data" member.
cJSON* rtc_data(cJSON* root)
{
    // A null root and a root without "data" both yield nullptr, which both callers turn into
    // OPRT_COM_ERROR.
    if (root == nullptr) {
        PR_ERR("root_json is null");
        return nullptr;
    }
    cJSON* data = cJSON_GetObjectItem(root, "data");
    if (data == nullptr) {
        PR_ERR("data failed");
    }
    return data;
}

} // namespace

VOID_T ravu_ipc_mqt_EchoShowCb(IPC_MQT_URL_CB cb)
{
    s_ctrl.echo_show_cb = cb;
}
VOID_T ravu_ipc_mqt_cloud_storage_order_cb(IPC_MQT_ACTION_MODE_CB cb)
{
    s_ctrl.cloud_storage_order_cb = cb;
}
VOID_T ravu_ipc_mqt_cloud_storage_event_cb(IPC_MQT_STORAGE_EVENT_CB cb)
{
    s_ctrl.cloud_storage_event_cb = cb;
}
VOID_T ravu_ipc_mqt_ChromeCastCb(IPC_MQT_URL_CB cb)
{
    s_ctrl.chromecast_cb = cb;
}
VOID_T ravu_ipc_mqt_doorbell_status_cb(IPC_MQT_DOORBELL_STATUS_CB cb)
{
    s_ctrl.doorbell_status_cb = cb;
}
VOID_T ravu_ipc_mqt_rtc_callback(IPC_RTC_MQTT_DATA_CB cb)
{
    s_ctrl.rtc_msg_cb = cb;
}
VOID_T ravu_ipc_mqt_cloud_ai_cb(IPC_MQT_ACTION_MODE_CB cb)
{
    s_ctrl.cloud_ai_cb = cb;
}
VOID_T ravu_ipc_mqt_local_ai_cb(IPC_MQT_LOCAL_AI_CB cb)
{
    s_ctrl.local_ai_cb = cb;
}
VOID_T ravu_ipc_moto_msg_callback(IPC_MQT_MOTO_MSG_CB cb)
{
    s_ctrl.moto_msg_cb = cb;
}
VOID_T ravu_ipc_mqt_reset_cbs(VOID_T)
{
    s_ctrl.echo_show_cb = nullptr;
    s_ctrl.cloud_storage_order_cb = nullptr;
    s_ctrl.cloud_storage_event_cb = nullptr;
    s_ctrl.chromecast_cb = nullptr;
    s_ctrl.doorbell_status_cb = nullptr;
    s_ctrl.rtc_msg_cb = nullptr;
    s_ctrl.cloud_ai_cb = nullptr;
    s_ctrl.local_ai_cb = nullptr;
    s_ctrl.wifi_migrate_cb = nullptr;
    s_ctrl.moto_msg_cb = nullptr;
}

INT_T ravu_ipc_3rd_party_streaming_parse(cJSON* root)
{
    const cJSON* data = mqc_json_obj(root, "data");
    const CHAR_T* proto = mqc_json_str(data, "protocol");
    const CHAR_T* url = mqc_json_str(data, "url");
    // Missing either field rejects the message before any callback is consulted.
    if (proto == nullptr || url == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Protocol names are matched case-sensitively, and only EchoShow and ChromeCast are known; any
    // other name returns OPRT_INVALID_PARM. A known name whose callback is not registered still
    // returns OPRT_OK.
    if (eq(proto, "EchoShow")) {
        const IPC_MQT_URL_CB cb = s_ctrl.echo_show_cb;
        if (cb == nullptr) {
            PR_ERR("echo show callback is not registered");
            return OPRT_OK;
        }
        // Only the logged copy is escaped; the callback receives the URL unchanged.
        PR_DEBUG("===============rtsp url:%s", log_esc(url).s);
        cb(url);
        return OPRT_OK;
    }
    if (eq(proto, "ChromeCast")) {
        const IPC_MQT_URL_CB cb = s_ctrl.chromecast_cb;
        if (cb == nullptr) {
            PR_ERR("chromecast callback is not registered");
            return OPRT_OK;
        }
        PR_DEBUG("===============rtmp url:%s", log_esc(url).s);
        cb(url);
        return OPRT_OK;
    }
    return OPRT_INVALID_PARM;
}

INT_T ravu_ipc_cloud_storage_order_request_parse(cJSON* root)
{
    const cJSON* data = mqc_json_obj(root, "data");
    const CHAR_T* action = mqc_json_str(data, "action");
    if (action == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("get cloud storage req");
    PR_DEBUG("action:%s", log_esc(action).s);
    // Both callback checks run before any call, so a known action without its callback returns
    // OPRT_OK having called nothing. An unknown action matches no branch and still returns
    // OPRT_OK.
    const bool storage = eq(action, "abort") || eq(action, "store");
    const bool ai = eq(action, "ai") || eq(action, "aiAbort");
    const IPC_MQT_ACTION_MODE_CB order_cb = s_ctrl.cloud_storage_order_cb;
    const IPC_MQT_ACTION_MODE_CB ai_cb = s_ctrl.cloud_ai_cb;
    if (storage && order_cb == nullptr) {
        PR_ERR("cloud storage callback is not registered");
        return OPRT_OK;
    }
    if (ai && ai_cb == nullptr) {
        PR_ERR("ai_detect_storage_cb callback is not registered");
        return OPRT_OK;
    }
    if (eq(action, "abort")) {
        // Abort always passes "max" as its mode.
        order_cb("abort", "max");
    } else if (eq(action, "store")) {
        const CHAR_T* mode = mqc_json_str(data, "storeMode");
        PR_DEBUG("storeMode:%s", log_esc(mode != nullptr ? mode : "max").s);
        // Default modes: storeMode defaults to "max", the ai mode to "pic", and the aiAbort mode
        // to an empty string.
        order_cb("store", mode != nullptr ? mode : "max");
    } else if (eq(action, "ai")) {
        const CHAR_T* mode = mqc_json_str(data, "mode");
        PR_DEBUG("aiMode:%s", log_esc(mode != nullptr ? mode : "pic").s);
        ai_cb("ai", mode != nullptr ? mode : "pic");
    } else if (eq(action, "aiAbort")) {
        const CHAR_T* mode = mqc_json_str(data, "mode");
        PR_DEBUG("aiAbortMode:%s", log_esc(mode != nullptr ? mode : "").s);
        ai_cb("aiAbort", mode != nullptr ? mode : "");
    }
    return OPRT_OK;
}

INT_T ravu_ipc_cloud_storage_event_request_parse(cJSON* root)
{
    PR_DEBUG("cloud storage event remote trigger");
    // Unlike the other parsers, this one checks the callback before the message, and its absence
    // is an error code.
    const IPC_MQT_STORAGE_EVENT_CB event_cb = s_ctrl.cloud_storage_event_cb;
    if (event_cb == nullptr) {
        PR_ERR("cloud storage event callback is not registered");
        return OPRT_CLOUD_STORAGE_EVENT_NO_CB;
    }
    const cJSON* data = mqc_json_obj(root, "data");
    if (data == nullptr) {
        PR_ERR("data null");
        return OPRT_INVALID_PARM;
    }
    const CHAR_T* action = mqc_json_str(data, "action");
    if (action == nullptr) {
        PR_ERR("action null");
        return OPRT_INVALID_PARM;
    }
    INT_T duration = 0;
    // A duration that json_int_as cannot place in INT_T, including a missing one, rejects the
    // message.
    if (!json_int_as<INT_T>(cJSON_GetObjectItem(data, "duration"), INT32_MIN, INT32_MAX, &duration)) {
        PR_ERR("duration null");
        return OPRT_INVALID_PARM;
    }
    const cJSON* ext = cJSON_GetObjectItem(data, "ext");
    if (ext == nullptr) {
        PR_ERR("ext null");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("action:%s, duration:%d", log_esc(action).s, duration);
    // ext may be any JSON value. It is printed unformatted and freed right after the callback, so
    // the callback must copy anything it keeps.
    CHAR_T* ext_text = cJSON_PrintUnformatted(ext);
    if (ext_text == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    event_cb(action, duration, ext_text);
    cJSON_free(ext_text);
    return OPRT_OK;
}

INT_T ravu_ipc_doorbell_status_parse(cJSON* root)
{
    PR_DEBUG("doorbell_status changed trigger");
    cJSON* data = mqc_json_obj(root, "data");
    const CHAR_T* type = mqc_json_str(data, "type");
    if (type == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The type is checked before the callback, so a message without a type is refused even when no
    // callback is registered.
    const IPC_MQT_DOORBELL_STATUS_CB bell_cb = s_ctrl.doorbell_status_cb;
    if (bell_cb == nullptr) {
        PR_ERR("doorbell status callback is not registered");
        return OPRT_OK;
    }
    PR_DEBUG("action:%s", log_esc(type).s);
    // Only "ac_doorbell" is forwarded; other types are accepted and dropped.
    if (!eq(type, "ac_doorbell")) {
        return OPRT_OK;
    }
    // The event comes from data.data.event, while the callback receives the event together with
    // the whole outer "data" object printed as text.
    const CHAR_T* event = mqc_json_str(mqc_json_obj(data, "data"), "event");
    if (event == nullptr) {
        return OPRT_INVALID_PARM;
    }
    CHAR_T* text = cJSON_PrintUnformatted(data);
    if (text == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("event:%s, data:%s", log_esc(event).s, log_esc(text).s);
    bell_cb(event, text);
    cJSON_free(text);
    return OPRT_OK;
}

INT_T ravu_ipc_local_ai_data_sync_parse(cJSON* root)
{
    const cJSON* data = mqc_json_obj(root, "data");
    const CHAR_T* action = mqc_json_str(data, "action");
    if (action == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const IPC_MQT_LOCAL_AI_CB ai_cb = s_ctrl.local_ai_cb;
    if (ai_cb == nullptr) {
        return OPRT_OK;
    }
    PR_DEBUG("action:%s", action);
    // add and delete require "faceIds", which is passed as formatted JSON text; update passes no
    // text, and any other action is refused.
    if (eq(action, "add") || eq(action, "delete")) {
        const cJSON* faces = cJSON_GetObjectItem(data, "faceIds");
        if (faces == nullptr) {
            return OPRT_INVALID_PARM;
        }
        CHAR_T* text = cJSON_Print(faces);
        if (text == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
        ai_cb(action, text);
        return OPRT_OK;
    }
    if (eq(action, "update")) {
        ai_cb("update", nullptr);
        return OPRT_OK;
    }
    return OPRT_INVALID_PARM;
}

INT_T ravu_ipc_rtc_msg_parse(cJSON* root)
{
    const cJSON* data = rtc_data(root);
    if (data == nullptr) {
        return OPRT_COM_ERROR;
    }
    CHAR_T* text = cJSON_PrintUnformatted(data);
    if (text == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    const IPC_RTC_MQTT_DATA_CB rtc_cb = s_ctrl.rtc_msg_cb;
    if (rtc_cb != nullptr) {
        // The device id from the control block is passed along with the text and its length.
        rtc_cb(get_gw_cntl()->gw_if.id, text, static_cast<UINT_T>(std::strlen(text)));
    }
    cJSON_free(text);
    return OPRT_OK;
}

INT_T ravu_ipc_moto_msg_parse(cJSON* root)
{
    cJSON* data = rtc_data(root);
    if (data == nullptr) {
        return OPRT_COM_ERROR;
    }
    const IPC_MQT_MOTO_MSG_CB moto_cb = s_ctrl.moto_msg_cb;
    if (moto_cb != nullptr) {
        // Protocol 312 hands over the live "data" node, not text. The node belongs to root and is
        // usable only during the call.
        moto_cb(data);
    }
    return OPRT_OK;
}

VOID_T iot_register_extra_mqt_cb(VOID_T)
{
    struct Entry {
        UINT_T pro;
        INT_T (*handler)(cJSON*);
    };
    // Each entry pairs a protocol number with its parser. A failed registration is logged and the
    // remaining entries still register.
    static const Entry kTable[] = {
        {301, ravu_ipc_3rd_party_streaming_parse},
        {300, ravu_ipc_cloud_storage_order_request_parse},
        {307, ravu_ipc_cloud_storage_event_request_parse},
        {304, ravu_ipc_local_ai_data_sync_parse},
        {308, ravu_ipc_doorbell_status_parse},
        {302, ravu_ipc_rtc_msg_parse},
        {312, ravu_ipc_moto_msg_parse},
    };
    for (const Entry& e : kTable) {
        const OPERATE_RET ret = iot_mqc_app_register_cb(e.pro, e.handler);
        if (ret != OPRT_OK) {
            // The two log forms differ only in wording.
            if (e.pro == 302 || e.pro == 312) {
                PR_ERR("err: %d, id: %d", ret, e.pro);
            } else {
                PR_ERR("iot_mqc_app_register_cb err err:%d id:%d", ret, e.pro);
            }
        }
    }
    PR_DEBUG("iot_register_extra_mqt_cb done");
}
