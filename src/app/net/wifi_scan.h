// Reading the access-point scan of the Wi-Fi tool ("iwlist wlan0 scan") into
// the records the Wi-Fi layer hands to the SDK. The text comes from whatever
// access points are in range, so every field is bounded.
#pragma once

#include "base/net/wifi_types.h"

#include <cstddef>
#include <string_view>

// At most this many records are kept per scan.
#define WIFI_SCAN_MAX_AP 20

// Parses the scan text into out (room for max records, cleared first) and
// returns the number of records. " - Address: " starts a record; the SSID is
// the quoted text after "ESSID:" with the tool's \xNN escapes decoded, at most
// 32 bytes; rssi is 100 x q / (m + 1) of "Quality=q/m", kept within 0..100.
UINT_T wifi_scan_parse(std::string_view text, AP_IF_S* out, UINT_T max);

// Signal strength 0..100 from the first "Quality=q/m" of a tool's output; -1
// when there is none.
INT_T wifi_quality_rssi(std::string_view text);

// The first record whose SSID equals ssid (same length, same bytes), or NULL.
// An empty SSID matches nothing: hidden networks scan with length 0.
const AP_IF_S* wifi_scan_find(const AP_IF_S* list, UINT_T count, std::string_view ssid);
