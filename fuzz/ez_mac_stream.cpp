// links: device device_core base platform
// The EZ receiver fed a script of multicast destinations: 5 bytes each
// (A, B, C, channel, BSSID byte). No index or length byte may place data
// outside a field, and the password is decrypted only from whole blocks.
#include "device/prov/ez_mc.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>

namespace
{
VOID_T lock_cb(INT_T, const BYTE_T*, const BYTE_T*, BYTE_T) {}
VOID_T finish_cb(INT_T, WL_CFG_COM_IF_S* w)
{
    volatile size_t n = w->s_len + w->p_len + w->t_len;
    (void)n;
}
const BYTE_T kSrc[6] = {2, 0, 0, 0, 0, 1};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ez_mc_init(lock_cb, finish_cb);
    for (size_t i = 0; i + 5 <= size; i += 5) {
        const BYTE_T dest[6] = {0x01, 0x00, 0x5E, data[i], data[i + 1], data[i + 2]};
        const BYTE_T bssid[6] = {2, 0, 0, 0, 0, data[i + 4]};
        ez_mc_parse(dest, kSrc, bssid, 60, data[i + 3]);
    }
    ez_mc_uninit();
    return 0;
}
