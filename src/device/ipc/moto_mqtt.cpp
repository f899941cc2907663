/*
 * Keeps one shared module-channel record behind a mutex. GetMotoMqttInstance fills in its function
 * pointers on the first call and registers MotoMqttMessage as the protocol-312 callback. Modules
 * then claim one of the MOTO_MODULE_NUM name slots through RegistMotoMsgCb. Each incoming message
 * goes to the slot whose name equals "msg"."mode", and modules reply through PublishMqttMsg.
 * BookTopicForce builds the device topic from the gateway id the first time and subscribes to it.
 * Callbacks are always called after the lock is released.
 */
#include "device/ipc/moto_mqtt.h"

#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/system.h"
#include "device/iot/ravu_iot_mqtt.h"
#include "device/ipc/ipc_mqt_process.h"
#include "device/mqc/mqc_json.h"
#include "device_core/gw_cntl.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

// The longest module id PublishMqttMsg accepts; strnlen reads at most one more character, so an
// unterminated id still ends the scan.
constexpr size_t kMotoIdMax = 16;

MOTO_MQTT_T s_moto;
std::mutex s_moto_mutex;

// Returns success without subscribing to anything; only BookTopicForce books the topic.
OPERATE_RET MotoMqttBookTopic(VOID_T)
{
    return OPRT_OK;
}

OPERATE_RET MotoMqttBookTopicForce(VOID_T)
{
    const GW_CNTL_S* gw = get_gw_cntl();
    if (gw == nullptr) {
        PR_ERR("unlikely error");
        return OPRT_COM_ERROR;
    }
    std::lock_guard<std::mutex> lock(s_moto_mutex);
    // The device id and topic are built once, so later calls book the same topic again even if the
    // gateway id changes.
    if (s_moto.bookTopic[0] == '\0') {
        std::snprintf(s_moto.devId, sizeof s_moto.devId, "%s", gw->gw_if.id);
        std::snprintf(s_moto.bookTopic, sizeof s_moto.bookTopic, "/av/d/%s", s_moto.devId);
    }
    PR_DEBUG("book topic start");
    const OPERATE_RET ret = ravu_iot_book_additional_topic(s_moto.bookTopic);
    if (ret != OPRT_OK) {
        PR_ERR("book topic %s fail, ret %d", s_moto.bookTopic, ret);
        return ret;
    }
    // booked is set only after a successful booking; a failure leaves it as it was.
    s_moto.booked = TRUE;
    PR_DEBUG("book topic done");
    return OPRT_OK;
}

OPERATE_RET MotoPublishMqttMsg(const CHAR_T* motoId, UINT_T protocol, const CHAR_T* data)
{
    if (motoId == nullptr || strnlen(motoId, kMotoIdMax + 1) > kMotoIdMax) {
        PR_ERR("MotoId too len, id:%s", log_esc(motoId != nullptr ? motoId : "").s);
        return OPRT_INVALID_PARM;
    }
    CHAR_T topic[64];
    // snprintf cuts an over-long topic at 63 characters rather than overrunning the buffer.
    std::snprintf(topic, sizeof topic, "/av/moto/%s/d/%s", motoId, get_gw_cntl()->gw_if.id);
    PR_DEBUG("Send mqtt to topic:%s", topic);
    return ravu_iot_send_mqtt_msg_with_topic(topic, protocol, data);
}

OPERATE_RET MotoModuleRegist(const CHAR_T* name, ProcessMotoMsg cb)
{
    if (name == nullptr || cb == nullptr || strnlen(name, MOTO_NAME_MAX + 1) > MOTO_NAME_MAX) {
        PR_ERR("param err");
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lock(s_moto_mutex);
    // A name already present is never given a second slot. Its callback is filled only if empty,
    // so the first callback registered for a name stays, and a repeat registration still returns
    // OPRT_OK.
    for (MOTO_MODULE_CB_T& m : s_moto.module_arr) {
        if (std::strcmp(m.moduleName, name) == 0) {
            if (m.cb == nullptr) {
                m.cb = cb;
            }
            return OPRT_OK;
        }
    }
    for (MOTO_MODULE_CB_T& m : s_moto.module_arr) {
        if (m.moduleName[0] == '\0') {
            std::snprintf(m.moduleName, sizeof m.moduleName, "%s", name);
            m.cb = cb;
            return OPRT_OK;
        }
    }
    // Both slots hold other names.
    return OPRT_COM_ERROR;
}

VOID_T MotoMqttMessage(cJSON* data)
{
    if (data == nullptr) {
        PR_ERR("null mqtt message");
        return;
    }
    const cJSON* msg = cJSON_GetObjectItem(data, "msg");
    if (msg == nullptr) {
        PR_ERR("No msg in message");
        return;
    }
    const CHAR_T* mode = mqc_json_str(msg, "mode");
    if (mode == nullptr) {
        PR_ERR("No mode in msg");
        return;
    }
    // A module may register while messages arrive: look up under the lock,
    // call outside it (the callback may publish or register).
    ProcessMotoMsg cb = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_moto_mutex);
        for (const MOTO_MODULE_CB_T& m : s_moto.module_arr) {
            if (m.cb != nullptr && std::strcmp(m.moduleName, mode) == 0) {
                cb = m.cb;
                break;
            }
        }
    }
    if (cb == nullptr) {
        PR_NOTICE("no module recv the msg");
        return;
    }
    cb(data);
}

} // namespace

MOTO_MQTT_T* GetMotoMqttInstance(VOID_T)
{
    std::lock_guard<std::mutex> lock(s_moto_mutex);
    if (!s_moto.inited) {
        s_moto.booked = FALSE;
        s_moto.BookTopic = MotoMqttBookTopic;
        s_moto.BookTopicForce = MotoMqttBookTopicForce;
        s_moto.PublishMqttMsg = MotoPublishMqttMsg;
        s_moto.RegistMotoMsgCb = MotoModuleRegist;
        ravu_ipc_moto_msg_callback(MotoMqttMessage);
        s_moto.inited = TRUE;
    }
    return &s_moto;
}

// Also clears inited, so the next GetMotoMqttInstance fills the pointers and registers the 312
// callback again.
VOID_T MotoMqttReset(VOID_T)
{
    std::lock_guard<std::mutex> lock(s_moto_mutex);
    s_moto = MOTO_MQTT_T{};
}
