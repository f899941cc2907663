// links: rtc
// In-band frames arrive from the peer in KCP deliveries of any size: the
// first byte picks the piece size, the rest is the stream. Every handed-out
// text must lie inside the reader's buffer and no frame may stall the reader.
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_inband.h"

#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    const uint32_t piece = data[0] % 64 + 1;
    ravu_p2p_rtc_inband_reader_t reader{};
    size_t total = 0;
    for (size_t at = 1; at < size; at += piece) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, size - at));
        ravu_p2p_rtc_inband_feed(
            &reader, data + at, n,
            [](void* u, const char* text, uint32_t len) {
                size_t* t = static_cast<size_t*>(u);
                for (uint32_t i = 0; i < len; ++i) {
                    *t += static_cast<unsigned char>(text[i]);
                }
            },
            &total);
        if (reader.len > sizeof(reader.buf)) {
            __builtin_trap();
        }
    }
    return total == 0xFFFFFFFFu ? 1 : 0;
}
