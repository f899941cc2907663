// links: app base platform
// Arbitrary captured frames through the sniffer's header strip: the frame
// handed on starts inside the capture buffer and is never empty.
#include "app/net/sniffer.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t len = size > SNIFFER_FRAME_MAX ? SNIFFER_FRAME_MAX : size;
    const size_t off = radiotap_strip(data, len);
    if (off != 0 && (off >= len || off >= SNIFFER_FRAME_MAX)) {
        std::abort();
    }
    return 0;
}
