// links: device cloud device_core base platform
// The dynamic configuration's answer ("config" with "stdTimeZone" and
// "dstIntervals", "ackId"): any JSON is applied or logged, the stored zone
// and summer texts never pass their fields. The acknowledgement goes nowhere
// (no cloud address is known).
#include "../tests/device/unlinked_service_fakes.cpp"
#include "base/log/log.h"
#include "base/queue/cmmod.h"
#include "device/enrol/gw_enrol_internal.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "scratch_device.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool up = scratch::store_up("ravu_fuzz_dcfg_");
    if (!up) {
        abort();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* result = cJSON_Parse(text.c_str());
    enrol::apply_dynamic_cfg(result);
    cJSON_Delete(result);
    scratch::check_text(get_gw_cntl()->gw_actv.time_zone);
    scratch::check_text(get_gw_cntl()->gw_actv.summer_time_zone);
    return 0;
}
