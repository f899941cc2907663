// links: device cloud device_core base platform
// Frames of the LAN link as the dispatcher gets them, on an activated device
// with the schema fixture bound and no client connected (answers go
// nowhere). The first byte picks the type (its value mod 11); the rest is the
// JSON text, encrypted here under the device's key so that the fuzzer
// reaches the parsers behind the cipher: the data-point commands (types 7
// and 13) in a protocol 3.3 frame under the local key, the others under the
// LAN key. A first byte of 128 or more gives the command types the rest as
// the codec payload itself. Commands run the engine's command path on this
// thread (no "cmmod"), so a command reaches the conversion against the
// schema and the application's callbacks.
#define UNLINKED_SERVICE_FAKES_REAL_DP_LAN // the real engine and LAN service are linked
#include "../tests/device/unlinked_service_fakes.cpp"
#include "base/crypto/aes.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/sys/sync_prims.h"
#include "device/dp/smart_frame.h"
#include "device/lan/lan_keys.h"
#include "device/lan/lan_link.h"
#include "device/lan/lan_pro_cntl.h"
#include "device_core/dev_cntl.h"
#include "device_core/gw_cntl.h"
#include "device_core/payload_codec.h"
#include "dp_device.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstring>
#include <vector>

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}

namespace
{

void on_obj(const QZ_RECV_OBJ_DP_S* r)
{
    // Every text handed over must end inside its block.
    volatile size_t sum = 0;
    for (UINT_T i = 0; i < r->dps_cnt; ++i) {
        if (r->dps[i].type == PROP_STR && r->dps[i].value.dp_str != nullptr) {
            sum = sum + strlen(r->dps[i].value.dp_str);
        }
    }
}

void on_raw(const QZ_RECV_RAW_DP_S* r)
{
    volatile BYTE_T last = r->len > 0 ? r->data[r->len - 1] : 0;
    (void)last;
}

// The link's context as the device starts it under "3.3", its floor kept
// nowhere: no client is connected, so no answer is sent.
LAN_PRO_CNTL_S lan_ctx;

bool setup()
{
    // Not activated with no store behind: Wi-Fi changes are refused.
    if (!dpfuzz::device_up(GW_REGISTERED)) {
        return false;
    }
    GW_CNTL_S* gw = get_gw_cntl();
    strcpy(gw->gw_actv.local_key, "0123456789abcdef");
    strcpy(gw->gw_if.lan_prtl_ver, "3.3"); // frames the fuzzer can make whole
    gw->cbs.dev_obj_dp_cb = on_obj;
    gw->cbs.dev_raw_dp_cb = on_raw;
    sf_set_inline_cmds(TRUE);
    const LAN_IO_S io = lan_socket_io();
    const LAN_CLOCK_S clock = lan_device_clock();
    LAN_POLICY_S policy = lan_policy_of("3.3");
    policy.floor_record = nullptr;
    lan_ctx_init(&lan_ctx, &io, &clock, &policy);
    return true;
}

// A command frame as a LAN client packs it for protocol 3.3: version, CRC
// (unused on the LAN), sequence, source, then the text under the local key.
bool command_frame(const uint8_t* text, size_t len, std::vector<BYTE_T>& frame)
{
    BYTE_T key[16];
    memcpy(key, get_gw_cntl()->gw_actv.local_key, sizeof key);
    BYTE_T* ec = nullptr;
    UINT_T ec_len = 0;
    if (aes128_ecb_encode(text, static_cast<UINT_T>(len), &ec, &ec_len, key) != OPRT_OK) {
        return false;
    }
    frame.assign(PRO_FORMAT_B_HEAD, 0);
    memcpy(frame.data(), "3.3", PRO_VER_LEN);
    frame[10] = 1; // sequence 1
    frame[14] = 1; // source 1
    frame.insert(frame.end(), ec, ec + ec_len);
    Free(ec);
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
    std::vector<BYTE_T> frame;
    if ((f.fr_type == FRM_TP_CMD || f.fr_type == FRM_TP_NEW_CMD) && data[0] >= 128) {
        f.data = data + 1;
        f.data_len = static_cast<UINT_T>(size - 1);
    } else if (f.fr_type == FRM_TP_CMD || f.fr_type == FRM_TP_NEW_CMD) {
        if (!command_frame(data + 1, size - 1, frame)) {
            return 0;
        }
        f.data = frame.data();
        f.data_len = static_cast<UINT_T>(frame.size());
    } else {
        BYTE_T key[LAN_KEY_LEN];
        lan_stage_key(key);
        if (lan_encrypt(key, data + 1, static_cast<UINT_T>(size - 1), &enc, &enc_len) != OPRT_OK) {
            return 0;
        }
        f.data = enc;
        f.data_len = enc_len;
    }
    lan_pro_dispatch(&lan_ctx, -1, &f);
    Free(enc);
    unlinked::reset();
    return 0;
}
