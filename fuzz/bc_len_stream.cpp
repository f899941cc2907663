// links: device device_core base platform
// The two broadcast-length receivers fed a script of frames: 4 bytes each,
// (length low, length high, flags, strength); flags bit 0 the direction, bit 1
// a MIMO record (bits 2-3 its type), bits 4-7 the channel. Both receivers see
// every frame; no index, length or CRC may take them outside their buffers.
#include "device/prov/ak_bc.h"
#include "device/prov/tlk_bc.h"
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
    ak_bc_init(lock_cb, finish_cb, nullptr, 0);
    tlk_bc_init(lock_cb, finish_cb, nullptr, 0);
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const USHORT_T len = static_cast<USHORT_T>(data[i] | (data[i + 1] << 8));
        const BYTE_T flags = data[i + 2];
        const BYTE_T chan = static_cast<BYTE_T>(flags >> 4);
        if (flags & 2) {
            const auto type = static_cast<MIMO_TYPE_E>((flags >> 2) & 3);
            mimo_ak_bc_parse(static_cast<SCHAR_T>(data[i + 3]), type, 0, len, chan);
            mimo_tlk_bc_parse(static_cast<SCHAR_T>(data[i + 3]), type, 0, len, chan);
        } else {
            ak_bc_parse(kSrc, kSrc, len, chan, flags & 1);
            tlk_bc_parse(kSrc, kSrc, len, chan, flags & 1);
        }
    }
    (void)get_airkiss_random();
    ak_bc_uninit();
    tlk_bc_uninit();
    return 0;
}
