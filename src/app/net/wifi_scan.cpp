/*
 * Turns the text of a Wi-Fi scan into AP_IF_S records and looks records up by SSID.
 * wifi_scan_parse walks the text line by line. A line holding " - Address: " opens the next record
 * in out, and the ESSID, Quality and Channel lines after it fill that record through the read_*
 * helpers until the next address line. wifi_quality_rssi reuses read_quality on a single piece of
 * text, and wifi_scan_find compares both length and bytes.
 */
#include "app/net/wifi_scan.h"

#include "base/log/log.h"
#include "base/util/str_util.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// The SSID sits between the first quote after "ESSID:" and the last quote of
// the line: the tool escapes unprintable bytes as \xNN but leaves quotes as
// they are, so a quote inside the name must not end it.
void read_ssid(std::string_view line, AP_IF_S* ap)
{
    // rfind takes the last quote of the line, so for ESSID:"a"b" the raw name is a"b.
    const size_t open = line.find('"');
    const size_t close = line.rfind('"');
    // The record is cleared before anything else, so a line without a quoted name leaves s_len at
    // 0.
    ap->s_len = 0;
    std::memset(ap->ssid, 0, sizeof(ap->ssid));
    // A line with a single quote finds it with both find and rfind, which gives no name.
    if (open == std::string_view::npos || close == open) {
        return;
    }
    const std::string_view raw = line.substr(open + 1, close - open - 1);
    size_t n = 0;
    // Decoding stops at WIFI_SSID_LEN stored bytes, however long the raw text is.
    for (size_t i = 0; i < raw.size() && n < WIFI_SSID_LEN; ++i) {
        char c = raw[i];
        // An escape needs four characters (backslash, x and two digits), so i + 3 must still be
        // inside raw.
        if (c == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x') {
            const int hi = hex_digit_value(raw[i + 2]);
            const int lo = hex_digit_value(raw[i + 3]);
            // When either digit is not hex, the backslash is stored as an ordinary byte. For \x41,
            // hi is 4 and lo is 1, which gives 65, and i skips the three escape characters.
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 3;
            }
        }
        ap->ssid[n++] = static_cast<BYTE_T>(c);
    }
    ap->s_len = static_cast<BYTE_T>(n);
}

void read_bssid(std::string_view rest, AP_IF_S* ap)
{
    // Only the first 32 characters are copied into a terminated string, which keeps sscanf within
    // bounds.
    std::string text(rest.substr(0, 32));
    unsigned int b[6] = {};
    // The bssid changes only when all six parts parse; otherwise it keeps the zeros set by
    // wifi_scan_parse.
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6) {
        for (int i = 0; i < 6; ++i) {
            ap->bssid[i] = static_cast<BYTE_T>(b[i]);
        }
    }
}

void read_quality(std::string_view rest, AP_IF_S* ap)
{
    std::string text(rest.substr(0, 32));
    unsigned long q = 0;
    unsigned long m = 0;
    // Values above 1,000,000 are refused, so 100 * q cannot overflow.
    if (std::sscanf(text.c_str(), "%lu/%lu", &q, &m) != 2 || m > 1000000UL || q > 1000000UL) {
        return;
    }
    // Adding 1 to m avoids a division by zero. For Quality=70/70 the result is 7000 / 71 = 98.
    unsigned long r = 100UL * q / (m + 1);
    // A q above m can exceed 100: 90/70 gives 126, which is capped to 100.
    ap->rssi = static_cast<SCHAR_T>(r > 100 ? 100 : r);
}

void read_channel(std::string_view rest, AP_IF_S* ap)
{
    std::string text(rest.substr(0, 16));
    unsigned int ch = 0;
    // A channel above 255 is ignored and stays 0.
    if (std::sscanf(text.c_str(), "%u", &ch) == 1 && ch <= 255) {
        ap->channel = static_cast<BYTE_T>(ch);
    }
}

} // namespace

UINT_T wifi_scan_parse(std::string_view text, AP_IF_S* out, UINT_T max)
{
    if (out == nullptr || max == 0) {
        return 0;
    }
    // The whole array is cleared, so any field a record never receives reads as zero.
    std::memset(out, 0, sizeof(AP_IF_S) * max);
    UINT_T count = 0;
    AP_IF_S* cur = nullptr;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        // A last line without a newline is still handled, and the loop then ends on the empty
        // view.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

        size_t at = line.find(" - Address: ");
        if (at != std::string_view::npos) {
            // Once out is full, the rest of the text is not read at all.
            if (count == max) {
                PR_NOTICE(" Reach Max Record ");
                break;
            }
            cur = &out[count++];
            read_bssid(line.substr(at + std::strlen(" - Address: ")), cur);
            continue;
        }
        // Lines before the first address line belong to no record.
        if (cur == nullptr) {
            continue;
        }
        // Only one field is read per line, tried in the order ESSID, Quality, Channel.
        if ((at = line.find("ESSID:")) != std::string_view::npos) {
            read_ssid(line.substr(at + std::strlen("ESSID:")), cur);
        } else if ((at = line.find("Quality=")) != std::string_view::npos) {
            read_quality(line.substr(at + std::strlen("Quality=")), cur);
        } else if ((at = line.find("(Channel ")) != std::string_view::npos) {
            read_channel(line.substr(at + std::strlen("(Channel ")), cur);
        }
    }
    return count;
}

INT_T wifi_quality_rssi(std::string_view text)
{
    const size_t at = text.find("Quality=");
    if (at == std::string_view::npos) {
        return -1;
    }
    AP_IF_S ap{};
    // rssi starts at -1, so a Quality= that does not parse returns -1.
    ap.rssi = -1;
    read_quality(text.substr(at + std::strlen("Quality=")), &ap);
    return ap.rssi;
}

const AP_IF_S* wifi_scan_find(const AP_IF_S* list, UINT_T count, std::string_view ssid)
{
    // An SSID longer than WIFI_SSID_LEN could never match, because s_len never exceeds it.
    if (list == nullptr || ssid.empty() || ssid.size() > WIFI_SSID_LEN) {
        return nullptr;
    }
    for (UINT_T i = 0; i < count; ++i) {
        // The length is compared first, so memcmp only runs on equal sizes.
        if (list[i].s_len == ssid.size() && std::memcmp(list[i].ssid, ssid.data(), ssid.size()) == 0) {
            return &list[i];
        }
    }
    return nullptr;
}
