// links: rtc device cloud device_core media p2p base platform
// Module messages arrive from the cloud's MQTT broker: any text goes through
// the service's handler with one browser session running (engine calls
// recorded, nothing sent), and every reply published must be JSON.
#include "device/enrol/enrol_hooks.h"
#include "device/ipc/moto_mqtt.h"
#include "rtc/transfer/browser/webrtc_session.h"
#include "wifi_hwl_stubs.h"

#include <cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

int no_send(int, ravu_p2p_rtc_frame_t*)
{
    return 0;
}

int no_recv(int, ravu_p2p_rtc_frame_t*)
{
    return 0;
}

int no_close(int, int)
{
    return 0;
}

INT_T no_event(TRANSFER_EVENT_E, VOID_T*)
{
    return 0;
}

OPERATE_RET check_reply(const CHAR_T*, UINT_T, const CHAR_T* data)
{
    cJSON* root = cJSON_Parse(data);
    if (root == nullptr) {
        abort();
    }
    cJSON_Delete(root);
    return OPRT_OK;
}

bool set_up()
{
    const WEBRTC_ENGINE_OPS_S ops{no_send, no_recv, no_close, nullptr, nullptr};
    ravu_ipc_webrtc_set_engine_ops(&ops);
    GetMotoMqttInstance()->PublishMqttMsg = check_reply;
    ravu_ipc_webrtc_audio_init(nullptr, no_event, nullptr);
    return ravu_ipc_webrtc_create_session(1, "w1") == 0;
}

} // namespace

// The enrolment's upward calls, which the module channel's layer links in.
VOID_T iot_gw_skill_result_cb(const CHAR_T*) {}
OPERATE_RET iot_gw_skill_text(CHAR_T*, UINT_T)
{
    return OPRT_COM_ERROR;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = set_up();
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* message = cJSON_Parse(text.c_str());
    ravu_ipc_webrtc_parse(message);
    cJSON_Delete(message);
    return 0;
}
