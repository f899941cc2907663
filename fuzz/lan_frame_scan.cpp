// links: device cloud device_core base platform
// Bytes as a LAN client sends them, fed to one reassembly buffer over several
// reads (the first byte picks the read size), and the whole input as an
// access-point datagram. Any length word, split or garbage must end in a
// skipped frame, never a read outside the buffer.
#include "device/lan/lan_frame.h"

#include <cstdint>
#include <cstring>

namespace
{

VOID_T touch(const LAN_APP_FRAME_S* f, VOID_T* ctx)
{
    auto* sum = static_cast<UINT_T*>(ctx);
    for (UINT_T i = 0; i < f->data_len; ++i) {
        *sum += f->data[i];
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t step = 1 + data[0] % 64;
    static LAN_RX_BUF_S rx;
    lan_rx_reset(&rx);
    UINT_T sum = 0;
    for (size_t off = 1; off < size; off += step) {
        const size_t n = size - off < step ? size - off : step;
        lan_rx_feed(&rx, data + off, static_cast<UINT_T>(n), touch, &sum);
    }
    LAN_APP_FRAME_S frame{};
    if (lan_frame_parse_datagram(data + 1, static_cast<UINT_T>(size - 1), &frame) == OPRT_OK) {
        touch(&frame, &sum);
    }
    return 0;
}
