// links: device device_core base platform
// Captured 802.11 frames of any bytes and length through the classifier: every
// read stays inside the frame, and what it hands on lies inside it too.
#include "device/prov/wf_nw_cfg.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <vector>

namespace
{
volatile unsigned s_sink;

void touch(const BYTE_T* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        s_sink = s_sink + p[i];
    }
}

const WF_SNIFF_CBS_S kCbs = {
    [](const BYTE_T* dst, const BYTE_T* src, const BYTE_T* bssid, USHORT_T, BYTE_T, USHORT_T) {
        touch(dst, 6);
        touch(src, 6);
        touch(bssid, 6);
    },
    [](const BYTE_T* dst, const BYTE_T* src, const BYTE_T* bssid, USHORT_T) {
        touch(dst, 6);
        touch(src, 6);
        touch(bssid, 6);
    },
    [](const MIMO_IF_S* m) { s_sink = s_sink + m->len; },
    [](const BYTE_T* ssid, BYTE_T s_len, const BYTE_T* bssid, BYTE_T channel) {
        touch(ssid, s_len);
        touch(bssid, 6);
        s_sink = s_sink + channel;
    },
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFF) {
        return 0;
    }
    const std::vector<BYTE_T> frame(data, data + size); // exactly its size, so a stray read shows
    wf_nw_cfg_classify(frame.empty() ? nullptr : frame.data(), static_cast<USHORT_T>(size), &kCbs);
    return 0;
}
