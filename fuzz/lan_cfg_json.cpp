// links: device cloud device_core base platform
// The decrypted JSON of the LAN link's configuration frames: binding token
// (type 12), permit join (14) and Wi-Fi change (15). The first byte picks the
// type; the rest is the text. Any member of any JSON type must end in an
// answer text or success, never a crash.
#define UNLINKED_SERVICE_FAKES_REAL_DP_LAN // the real engine and LAN service are linked
#include "../tests/device/unlinked_service_fakes.cpp"
#include "base/log/log.h"
#include "device/lan/lan_cfg_frames.h"
#include "device/lan/lan_pro_cntl.h"
#include "device_core/gw_cntl.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <string>

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}

namespace
{

INT_T permit(BYTE_T tp, BOOL_T on, UINT_T timeout)
{
    return (tp + on + timeout) % 2;
}

bool setup()
{
    CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, nullptr);
    get_gw_cntl()->gw_cbs.gw_add_dev_cb = permit;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setup();
    if (!ready || size == 0) {
        return 0;
    }
    static const UINT_T kTypes[3] = {FRM_TP_BIND_TOKEN, FRM_TP_PERMIT_JOIN, FRM_TP_WIFI_CHANGE};
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    (void)lan_cfg_frame(kTypes[data[0] % 3], text.c_str());
    unlinked::reset();
    return 0;
}
