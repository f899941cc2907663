// The frame classifier: beacon, MIMO record, or a data frame between a station
// and an access point (broadcast or IPv4 multicast destination).
#include "device/prov/wf_nw_cfg.h"

#include "base/log/log.h"

#include <cstring>

namespace
{
// Fixed header of a data frame: frame control 2, duration 2, three addresses 6 each and sequence
// control 2, so every address and sequence read in data() stays below 24.
constexpr USHORT_T kDataHdr = 24;
constexpr USHORT_T kMimoLen = 13;
// First element of a beacon body: 24-byte header plus 8 timestamp, 2 interval and 2 capability
// bytes.
constexpr USHORT_T kSsidElem = 36;
const BYTE_T kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

VOID_T beacon(const BYTE_T* buf, USHORT_T len, const WF_SNIFF_CBS_S* cbs)
{
    // Needs the SSID element's id and length bytes before reading either.
    if (len < kSsidElem + 2) {
        return;
    }
    if (buf[kSsidElem] != 0) {
        PR_DEBUG("beacon ssid id error:%d", buf[kSsidElem]);
        return;
    }
    const BYTE_T s_len = buf[kSsidElem + 1];
    const size_t rates = kSsidElem + 2U + s_len;
    if (rates + 2 > len) {
        return;
    }
    if (buf[rates] != 1) {
        PR_DEBUG("beacon rate id error:%d", buf[rates]);
        return;
    }
    // Example: SSID length 4 puts rates at 42; a rates length of 8 puts the DS element at 52, so
    // len must be at least 55 and the channel is buf[54].
    const size_t ds = rates + 2U + buf[rates + 1];
    if (ds + 3 > len) {
        return; // the DS element and its channel byte must be inside the frame
    }
    if (buf[ds] != 3) {
        PR_DEBUG("beacon channel id error:%d", buf[ds]);
        return;
    }
    // In a beacon the third address at offset 16 is the BSSID; the SSID is passed by pointer and
    // length, not terminated.
    cbs->beacon(&buf[kSsidElem + 2], s_len, &buf[16], buf[ds + 2]);
}

VOID_T mimo(const BYTE_T* buf, USHORT_T len, const WF_SNIFF_CBS_S* cbs)
{
    // The record layout is rssi at 1, type at 5..8, length at 9..10, channel at 11 and mcs at 12,
    // so 13 bytes cover the last read.
    if (len < kMimoLen) {
        return;
    }
    MIMO_IF_S m{};
    m.rssi = static_cast<SCHAR_T>(buf[1]);
    UINT_T type = 0;
    std::memcpy(&type, &buf[5], 4); // little-endian, as the hardware layer fills it
    m.type = static_cast<MIMO_TYPE_E>(type);
    m.len = static_cast<USHORT_T>(buf[9] | (buf[10] << 8));
    m.channel = buf[11];
    m.mcs = buf[12];
    cbs->mimo(&m);
}

VOID_T data(const BYTE_T* buf, USHORT_T len, const WF_SNIFF_CBS_S* cbs)
{
    if (len < kDataHdr) {
        return;
    }
    // Low two bits of the second frame-control byte are To-DS and From-DS; 0 (no DS) and 3 (four
    // addresses) are dropped, so only station-to-AP traffic reaches the callbacks.
    const BYTE_T ds = buf[1] & 3;
    const BYTE_T* dst = nullptr;
    const BYTE_T* src = nullptr;
    const BYTE_T* bssid = nullptr;
    if (ds == 1) { // towards the access point
        bssid = &buf[4];
        src = &buf[10];
        dst = &buf[16];
    } else if (ds == 2) { // from the access point
        dst = &buf[4];
        bssid = &buf[10];
        src = &buf[16];
    } else {
        return;
    }
    // Sequence control is little-endian with the fragment number in its low 4 bits. Example: bytes
    // 0x35, 0x12 give 0x1235 >> 4 = 0x123.
    const USHORT_T seq = static_cast<USHORT_T>((buf[22] | (buf[23] << 8)) >> 4);
    // 01:00:5E is the IPv4 multicast MAC prefix; other destinations are ignored unless all-ones
    // broadcast.
    if (dst[0] == 0x01 && dst[1] == 0x00 && dst[2] == 0x5E) {
        cbs->mc(dst, src, bssid, len);
    } else if (std::memcmp(dst, kBroadcast, 6) == 0) {
        // from is 0 for a frame towards the access point and 1 for one from it.
        cbs->bc(dst, src, bssid, len, static_cast<BYTE_T>(ds - 1), seq);
    }
}
} // namespace

VOID_T wf_nw_cfg_classify(const BYTE_T* buf, USHORT_T len, const WF_SNIFF_CBS_S* cbs)
{
    if (buf == nullptr || cbs == nullptr || len < 1) {
        return;
    }
    // Every callback in cbs is called without a check, so each one must be set for the kinds of
    // frame that can arrive.
    if (buf[0] == 0x80) {
        beacon(buf, len, cbs);
    } else if (buf[0] == 0xFF) {
        mimo(buf, len, cbs);
    } else if (buf[0] & 0x08) {
        data(buf, len, cbs);
    }
}
