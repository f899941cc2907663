// links: device cloud device_core base platform
// Documents as the main MQTT channel decodes them, dispatched with every
// handler of the channel, the camera protocols and the module channel
// registered, callbacks and stand-ins behind them (no broker: publishes
// answer "offline"). Wrong member types, huge texts and deep nesting must
// end in a log line, never a crash or a leak.
#include "../tests/device/unlinked_service_fakes.cpp"
#include "base/log/log.h"
#include "device/device_hooks.h"
#include "device/ipc/ipc_mqt_process.h"
#include "device/ipc/moto_mqtt.h"
#include "device/mqc/mqc_app_internal.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <string>

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}

namespace
{

void order(const CHAR_T*, const CHAR_T*) {}
void event(const CHAR_T*, INT_T, const CHAR_T*) {}
void url(const CHAR_T*) {}
void local_ai(const CHAR_T*, CHAR_T* text)
{
    cJSON_free(text);
}
INT_T rtc(const CHAR_T*, const CHAR_T*, UINT_T)
{
    return 0;
}
void module(cJSON* data)
{
    char* t = cJSON_PrintUnformatted(data);
    cJSON_free(t);
}

bool setup()
{
    CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, nullptr);
    iot_register_extra_mqt_cb();
    mqc_app_register_own_handlers();
    ravu_ipc_mqt_cloud_storage_order_cb(order);
    ravu_ipc_mqt_cloud_ai_cb(order);
    ravu_ipc_mqt_cloud_storage_event_cb(event);
    ravu_ipc_mqt_doorbell_status_cb(order);
    ravu_ipc_mqt_EchoShowCb(url);
    ravu_ipc_mqt_ChromeCastCb(url);
    ravu_ipc_mqt_local_ai_cb(local_ai);
    ravu_ipc_mqt_rtc_callback(rtc);
    MOTO_MQTT_T* moto = GetMotoMqttInstance();
    moto->RegistMotoMsgCb("wg", module);
    moto->RegistMotoMsgCb("webrtc", module);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setup();
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);
    mqc_app_handle_text(text.c_str());
    unlinked::reset();
    return 0;
}
