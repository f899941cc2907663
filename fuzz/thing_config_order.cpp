// links: device device_core base platform ravu::cjson
// The cloud's thing-config order (protocol 51) as any JSON text: a malformed
// order is refused with a log line. Nothing runs the device core here, so a
// well-formed start ends at the missing control block.
#include "device/prov/thing_config.h"
#include "wifi_hwl_stubs.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* root = cJSON_Parse(text.c_str());
    if (root != nullptr) {
        thing_config_mqc_handle(root);
        cJSON_Delete(root);
    }
    thing_config_stop();
    return 0;
}
