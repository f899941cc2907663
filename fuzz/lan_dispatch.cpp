// links: device cloud device_core base platform
// Frames of the LAN link as the dispatcher gets them, on an activated device
// with the schema fixture bound and no client connected (answers go
// nowhere). The first byte picks the type; for the encrypted types the rest
// is the JSON text, encrypted here under the device's key so that the
// fuzzer reaches the parsers behind the cipher. Types 7 and 13 take the rest
// as the codec payload itself.
#define PENDING_FAKES_REAL_DP_LAN // the real engine and LAN service are linked
#include "../tests/device/pending_fakes.cpp"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/sys/sync_prims.h"
#include "device/lan/lan_keys.h"
#include "device/lan/lan_pro_cntl.h"
#include "device_core/dev_cntl.h"
#include "device_core/gw_cntl.h"
#include "dp_device.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstring>

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}

namespace
{

bool setup()
{
    // Not activated with no store behind: Wi-Fi changes are refused.
    if (!dpfuzz::device_up(GW_REGISTERED)) {
        return false;
    }
    strcpy(get_gw_cntl()->gw_actv.local_key, "0123456789abcdef");
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setup();
    if (!ready || size == 0) {
        return 0;
    }
    static const UINT_T kTypes[] = {FRM_TP_CMD,
                                    FRM_TP_NEW_CMD,
                                    FRM_QUERY_STAT,
                                    FRM_QUERY_STAT_NEW,
                                    FRM_TP_BIND_TOKEN,
                                    FRM_TP_PERMIT_JOIN,
                                    FRM_TP_WIFI_CHANGE,
                                    FRM_TP_QUERY_DP,
                                    FRM_LAN_EXT_STREAM,
                                    FRM_TP_HB,
                                    21};
    LAN_APP_FRAME_S f{};
    f.fr_num = 1;
    f.fr_type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
    f.crc_ok = TRUE;
    BYTE_T* enc = nullptr;
    UINT_T enc_len = 0;
    if (f.fr_type == FRM_TP_CMD || f.fr_type == FRM_TP_NEW_CMD) {
        f.data = data + 1;
        f.data_len = static_cast<UINT_T>(size - 1);
    } else {
        BYTE_T key[LAN_KEY_LEN];
        lan_stage_key(key);
        if (lan_encrypt(key, data + 1, static_cast<UINT_T>(size - 1), &enc, &enc_len) != OPRT_OK) {
            return 0;
        }
        f.data = enc;
        f.data_len = enc_len;
    }
    lan_pro_dispatch(-1, &f);
    Free(enc);
    pending::reset();
    return 0;
}
