// links: device cloud device_core base platform
// The dynamic configuration's answer ("config" with "stdTimeZone" and
// "dstIntervals", "ackId"): any JSON is applied or logged, the stored zone
// and summer texts never pass their fields. The acknowledgement goes nowhere
// (no cloud address is known).
#include "../tests/device/pending_fakes.cpp"
#include "base/log/log.h"
#include "base/queue/cmmod.h"
#include "device/enrol/gw_enrol_internal.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/device_hooks.h"

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}

namespace
{

const BYTE_T kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

bool setup()
{
    CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, nullptr);
    char root[] = "/tmp/ravu_fuzz_dcfg_XXXXXX";
    if (mkdtemp(root) == nullptr) {
        return false;
    }
    setenv("DEVICE_ROOT", root, 1);
    return cmmod_init() == OPRT_OK && ws_db_init("/store/", kKey, sizeof kKey) == OPRT_OK;
}

template <size_t N> void check_text(const CHAR_T (&field)[N])
{
    if (memchr(field, '\0', N) == nullptr) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool up = setup();
    if (!up) {
        abort();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* result = cJSON_Parse(text.c_str());
    enrol::apply_dynamic_cfg(result);
    cJSON_Delete(result);
    check_text(get_gw_cntl()->gw_actv.time_zone);
    check_text(get_gw_cntl()->gw_actv.summer_time_zone);
    return 0;
}
