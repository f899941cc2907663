/*
 * Tests the parser that turns wireless scan text into AP_IF_S records, and the lookup that finds a
 * record by SSID. cell builds one scan block in the layout the parser reads, and ssid_of reads an
 * SSID back by its stored length. The tests cover address bytes, channel, quality scaled to rssi,
 * SSID escapes and quoting, the cap on records, malformed input and whole-SSID matching.
 */
#include "app/net/wifi_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Only the ESSID line is passed through verbatim, so each test can feed its own quoted, escaped or
// broken SSID form.
std::string cell(int n, const std::string& bssid, const std::string& essid_line,
                 const char* quality = "70/70", int channel = 6)
{
    return "          Cell " + std::to_string(n) + " - Address: " + bssid +
           "\n"
           "                    Channel:" +
           std::to_string(channel) + "\n                    Frequency:2.437 GHz (Channel " +
           std::to_string(channel) + ")\n                    Quality=" + quality +
           "  Signal level=-40 dBm  \n"
           "                    Encryption key:on\n                    " +
           essid_line + "\n";
}

std::string ssid_of(const AP_IF_S& ap)
{
    // Bounded by s_len rather than read up to a NUL, so an SSID with an embedded zero byte
    // compares whole.
    return std::string(reinterpret_cast<const char*>(ap.ssid), ap.s_len);
}

TEST(WifiScan, RecordsAndSsidForms)
{
    const std::string text = "wlan0     Scan completed :\n" +
                             cell(1, "AA:bb:0C:1d:2E:3f", "ESSID:\"Home Net 5\"", "70/70", 11) +
                             cell(2, "02:00:00:00:00:02", "ESSID:\"caf\\xC3\\xA9\\x00x\"", "0/0", 1) +
                             cell(3, "02:00:00:00:00:03", "ESSID:\"" + std::string(40, 'L') + "\"") +
                             cell(4, "02:00:00:00:00:04", "ESSID:\"\"") +
                             cell(5, "02:00:00:00:00:05", "ESSID:\"say \"hi\" now\"", "35/70", 13) +
                             cell(6, "02:00:00:00:00:06", "ESSID:\"bad\\xZZ\\x4\"");
    AP_IF_S aps[WIFI_SCAN_MAX_AP];
    // The header line comes before any Address line and yields no record, so six cells give six
    // records.
    ASSERT_EQ(wifi_scan_parse(text, aps, WIFI_SCAN_MAX_AP), 6u);

    // Mixed-case hex in the address must parse to these bytes.
    const BYTE_T bssid[6] = {0xaa, 0xbb, 0x0c, 0x1d, 0x2e, 0x3f};
    EXPECT_EQ(0, memcmp(aps[0].bssid, bssid, 6));
    EXPECT_EQ(aps[0].channel, 11);
    EXPECT_EQ(aps[0].rssi, 98); // 100 x 70 / 71
    EXPECT_EQ(ssid_of(aps[0]), "Home Net 5");

    // A 0/0 quality must give 0 and not divide by zero.
    EXPECT_EQ(aps[1].rssi, 0);
    // \xC3, \xA9 and \x00 decode to raw bytes, the NUL included, giving 7 bytes.
    EXPECT_EQ(ssid_of(aps[1]), std::string("caf\xC3\xA9\0x", 7));

    // A 40-byte SSID is cut to 32, and ssid[32] still holds a terminator.
    EXPECT_EQ(aps[2].s_len, 32);
    EXPECT_EQ(ssid_of(aps[2]), std::string(32, 'L'));
    EXPECT_EQ(aps[2].ssid[32], 0);

    EXPECT_EQ(aps[3].s_len, 0);
    // The inner quotes stay part of the SSID instead of ending it early.
    EXPECT_EQ(ssid_of(aps[4]), "say \"hi\" now");
    // 100 x 35 / 71 is 49.3, which truncates to 49.
    EXPECT_EQ(aps[4].rssi, 49);
    // A broken escape stays as the text it is.
    EXPECT_EQ(ssid_of(aps[5]), "bad\\xZZ\\x4");
}

TEST(WifiScan, KeepsAtMostTwentyAndOddInput)
{
    std::string text;
    // 21 blocks, so exactly one is over the cap of 20; n19 being last shows that the 21st is the
    // one dropped.
    for (int i = 0; i < 21; ++i) {
        text += cell(i + 1, "02:00:00:00:00:01", "ESSID:\"n" + std::to_string(i) + "\"");
    }
    AP_IF_S aps[WIFI_SCAN_MAX_AP];
    EXPECT_EQ(wifi_scan_parse(text, aps, WIFI_SCAN_MAX_AP), 20u);
    EXPECT_EQ(ssid_of(aps[19]), "n19");

    // Fields seen before any Address line are dropped, an unclosed quote still yields its record,
    // and an overflowing quality must still leave rssi within 0 to 100.
    const struct {
        const char* what;
        std::string text;
        UINT_T count;
    } odd[] = {
        {"empty", "", 0},
        {"fields before any record", "ESSID:\"x\"\nQuality=5/5\n", 0},
        {"unterminated quote", " - Address: 1:2:3:4:5:6\nESSID:\"open", 1},
        {"huge quality", " - Address: 1:2:3:4:5:6\nQuality=99999999999/1\n", 1},
    };
    for (const auto& c : odd) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wifi_scan_parse(c.text, aps, WIFI_SCAN_MAX_AP), c.count);
        // Only the one-record cases wrote aps[0] in this call.
        if (c.count == 1) {
            EXPECT_LE(aps[0].rssi, 100);
            EXPECT_GE(aps[0].rssi, 0);
        }
    }
}

TEST(WifiScan, FindNeedsTheWholeSsid)
{
    const std::string text = cell(1, "02:00:00:00:00:01", "ESSID:\"\"") +
                             cell(2, "02:00:00:00:00:02", "ESSID:\"Office\"") +
                             cell(3, "02:00:00:00:00:03", "ESSID:\"Office-5G\"");
    AP_IF_S aps[WIFI_SCAN_MAX_AP];
    const UINT_T n = wifi_scan_parse(text, aps, WIFI_SCAN_MAX_AP);
    ASSERT_EQ(n, 3u);

    // Only an exact, whole-SSID match counts: prefixes, longer names and the empty string find
    // nothing, even though record 0 has an empty SSID.
    const struct {
        const char* ssid;
        int index; // -1: no match
    } cases[] = {
        {"Office", 1},       {"Office-5G", 2}, {"Office-5", -1}, {"Off", -1},
        {"Office-5G-x", -1}, {"", -1},         {"Z", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ssid);
        const AP_IF_S* ap = wifi_scan_find(aps, n, c.ssid);
        // Pointer difference from the array start gives the record index.
        EXPECT_EQ(ap == nullptr ? -1 : static_cast<int>(ap - aps), c.index);
    }
}

} // namespace
