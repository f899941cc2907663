// links: device cloud device_core base platform
// The cloud's log orders (MQTT protocol 55) as the online log service takes
// them, with the service up in a scratch folder and no broker (replies answer
// "offline"). Missing or mistyped members, past or huge "ts", levels and
// ports out of range must end in a refusal; outputs it adds are removed
// again before the next input.
#define UNLINKED_SERVICE_FAKES_REAL_DP_LAN
#define UNLINKED_SERVICE_FAKES_REAL_TIMER
#define UNLINKED_SERVICE_FAKES_REAL_UPGRADE
#define UNLINKED_SERVICE_FAKES_REAL_LOG
#define UNLINKED_SERVICE_FAKES_REAL_LOG_UPLOAD
#include "../tests/device/unlinked_service_fakes.cpp"
#include "base/log/log.h"
#include "device/jobs/log_serv.h"
#include "scratch_device.h"
#include "wifi_hwl_stubs.h"

#include <cJSON.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool up = scratch::store_up("ravu_fuzz_logord_");
    if (!up) {
        return 0;
    }
    // The service's folder "/seq/" under the scratch device root.
    static const bool dir_made = mkdir((std::string(std::getenv("DEVICE_ROOT")) + "/seq").c_str(), 0700) == 0;
    if (!dir_made || log_serv_init(nullptr, "/seq/") != OPRT_OK) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* root = cJSON_Parse(text.c_str());
    log_serv_handle_mqtt_req(root);
    cJSON_Delete(root);
    PrintLogRaw("a raw line\n");
    log_serv_uninit();
    return 0;
}
