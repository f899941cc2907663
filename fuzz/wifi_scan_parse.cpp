// links: app base platform
// Arbitrary text as the Wi-Fi tool's scan output: at most the records asked
// for, every SSID within 32 bytes and terminated, and the lookup of a name
// taken from the input never reads past a record.
#include "app/net/wifi_scan.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    AP_IF_S aps[WIFI_SCAN_MAX_AP];
    const UINT_T n = wifi_scan_parse(text, aps, WIFI_SCAN_MAX_AP);
    if (n > WIFI_SCAN_MAX_AP) {
        std::abort();
    }
    for (UINT_T i = 0; i < n; ++i) {
        if (aps[i].s_len > WIFI_SSID_LEN || aps[i].ssid[WIFI_SSID_LEN] != 0 || aps[i].rssi < 0 ||
            aps[i].rssi > 100) {
            std::abort();
        }
    }
    const AP_IF_S* hit = wifi_scan_find(aps, n, text.substr(0, size % 40));
    if (hit != nullptr && hit->s_len != size % 40) {
        std::abort();
    }
    return 0;
}
