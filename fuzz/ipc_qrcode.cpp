// links: media device cloud device_core base platform
// The QR-code text of direct provisioning: any text is refused with a code or
// taken once; what reaches the Wi-Fi user configuration is always three
// terminated texts (the configuration is a stand-in, so the target stays in
// process), and the secrets never reach the log.
#include "../tests/device/unlinked_service_fakes.cpp"
#include "base/log/log.h"
#include "device/device_hooks.h"
#include "media/facade/ipc_sdk_test_seams.h"
#include "media/facade/ravu_ipc_sdk.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wifi_hwl_stubs.h"

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}

OPERATE_RET ravu_iot_gw_wf_user_cfg(const CHAR_T* ssid, const CHAR_T* passwd, const CHAR_T* token)
{
    // Each text must be readable to its end.
    if (ssid == nullptr || token == nullptr || std::strlen(ssid) + std::strlen(token) > (1u << 20)) {
        abort();
    }
    if (passwd != nullptr && (passwd[0] == '\0' || std::strlen(passwd) > (1u << 20))) {
        abort();
    }
    return OPRT_OK;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool up = CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, uni_log_output) == OPRT_OK;
    (void)up;
    const std::string text(reinterpret_cast<const char*>(data), size);
    ravu_ipc_reset_fronts();
    const OPERATE_RET ret = ravu_ipc_direct_connect(text.c_str(), RAVU_IPC_DIRECT_CONNECT_QRCODE);
    if (ret != OPRT_OK && ret != -802 && ret != -803) {
        abort();
    }
    return 0;
}
