// links: media device device_core cloud base platform
// Arbitrary text as a streaming order: parsed as JSON and handed to the
// streamer's order handler, which must answer 0 or -2 and never crash.
#include "../tests/device/unlinked_service_fakes.cpp"
#include "media/streamer/tstreamer.h"
#include "wifi_hwl_stubs.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <string>

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* root = cJSON_Parse(text.c_str());
    const OPERATE_RET rc = ProcessMqttMessage(root);
    cJSON_Delete(root);
    if (rc != OPRT_OK && rc != OPRT_STREAMER_BAD_ORDER) {
        std::abort();
    }
    return 0;
}
