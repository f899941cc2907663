/*
 * Recognises and parses RTCP carried on the same transport as RTP. ravu_p2p_rtcp_is_rtcp_msg sorts
 * an incoming datagram. rtcp_packet_parse reads one packet of a compound and returns its whole
 * size, so a caller can step to the next. rtcp_parse_nack expands the FCI entries of a generic
 * NACK into a list of distinct lost sequence numbers that the caller then owns.
 */
#include "rtc/rtp/rtcp.h"

#include "p2p/p2p_log.h"
#include "rtc/rtp/wire_bytes.h"

#include <bitset>
#include <cstdlib>

namespace
{

constexpr int kRtcpVersion = 2;
constexpr size_t kNackFixed = 8; // sender and media SSRC
constexpr int kPerFci = 17;      // the PID and the 16 bits of its BLP

} // namespace

int ravu_p2p_rtcp_is_rtcp_msg(const void* data, size_t len)
{
    const auto* p = static_cast<const uint8_t*>(data);
    // The top two bits of the first byte are the version.
    if (p == nullptr || len < 4 || (p[0] >> 6) != kRtcpVersion) {
        return 0;
    }
    const uint8_t pt = p[1];
    // The second byte is the RTCP packet type; on RTP the same byte holds the marker bit and
    // payload type, so only these values count as RTCP.
    return (pt == 192 || pt == 195 || (pt >= 200 && pt <= 207)) ? 1 : 0;
}

int rtcp_packet_write_header(uint8_t** cursor, uint8_t count, uint8_t pt, uint32_t length_bytes)
{
    uint8_t* p = *cursor;
    p[0] = static_cast<uint8_t>(0x80 | (count & 31));
    p[1] = pt;
    // length_bytes counts the bytes after this 4-byte header, matching how rtcp_packet_parse reads
    // it back: 12 gives a length field of 3.
    ravu_rtc_put_be16(p + 2, static_cast<uint16_t>(length_bytes / 4));
    *cursor = p + 4;
    return 4;
}

int rtcp_packet_parse(const uint8_t* data, size_t len, rtcp_header* hdr, rtcp_payload* payload,
                      uint8_t* padding)
{
    if (data == nullptr || len < 4) {
        ravu_p2p_log_error("Too little data for RTCP\n");
        return -1;
    }
    if ((data[0] >> 6) != kRtcpVersion) {
        ravu_p2p_log_error("Invalid RTCP header: Version must be %d\n", kRtcpVersion);
        return -1;
    }
    const uint16_t words = ravu_rtc_get_be16(data + 2);
    const uint32_t size = 4u * words;
    // A length field of 2 means 8 payload bytes, so the packet needs 12 bytes of data and 12 is
    // returned.
    if (4 + size > len) {
        ravu_p2p_log_error(
            "Buffer too small (%d bytes) to fit an rtcp packet with a header and payload %u bytes.\n",
            static_cast<int>(len), size);
        return -1;
    }
    uint8_t pad = 0;
    if ((data[0] & 0x20) != 0) {
        if (size == 0) {
            ravu_p2p_log_error("Invalid RTCP header: Padding bit set but 0 payload size specified.\n");
            return -1;
        }
        // The last byte of the packet holds the padding count, which must lie between 1 and the
        // payload size.
        pad = data[4 + size - 1];
        if (pad == 0 || pad > size) {
            ravu_p2p_log_error(
                "Invalid RTCP header: padding bytes (%u), while packet payload size is %u bytes.\n",
                unsigned{pad}, size);
            return -1;
        }
    }
    // The outputs are written only after every check has passed.
    hdr->vpc = data[0];
    hdr->pt = data[1];
    hdr->length = words;
    payload->data = data + 4;
    payload->len = size - pad;
    *padding = pad;
    return static_cast<int>(4 + size);
}

int rtcp_parse_nack(const uint8_t* payload, size_t len, uint32_t ssrc[2], uint16_t** lost)
{
    *lost = nullptr;
    if (payload == nullptr || len < kNackFixed + 4) {
        ravu_p2p_log_error("Payload length %u is too small for a Nack.\n", static_cast<unsigned>(len));
        return -1;
    }
    ssrc[0] = ravu_rtc_get_be32(payload);
    ssrc[1] = ravu_rtc_get_be32(payload + 4);
    // Trailing bytes that do not fill a whole 4-byte FCI are ignored.
    const size_t entries = (len - kNackFixed) / 4;
    // A sequence number can be listed at most once, so the list never needs
    // more than 65536 entries, however long the payload.
    const size_t room = entries * kPerFci < 65536 ? entries * kPerFci : 65536;
    auto* list = static_cast<uint16_t*>(std::malloc(room * sizeof(uint16_t)));
    if (list == nullptr) {
        ravu_p2p_log_error("nack: no memory for %u entries\n", static_cast<unsigned>(room));
        return -1;
    }
    // The bitset drops repeats, so overlapping FCIs list each lost number once.
    std::bitset<65536> seen;
    int count = 0;
    auto add = [&](uint16_t seq) {
        if (seen.test(seq)) {
            return;
        }
        seen.set(seq);
        list[count++] = seq;
        ravu_p2p_log_debug("lost packet seq=%u\n", unsigned{seq});
    };
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* fci = payload + kNackFixed + 4 * i;
        const uint16_t pid = ravu_rtc_get_be16(fci);
        const uint16_t blp = ravu_rtc_get_be16(fci + 2);
        add(pid);
        // Bit k-1 of the BLP marks PID + k as lost: PID 100 with BLP 0x0005 yields 100, 101 and
        // 103. The 16-bit cast wraps, so PID 65535 with bit 0 set gives 0.
        for (int k = 1; k <= 16; ++k) {
            if ((blp & (1u << (k - 1))) != 0) {
                add(static_cast<uint16_t>(pid + k));
            }
        }
    }
    if (count == 0) {
        std::free(list);
        list = nullptr;
    }
    *lost = list;
    return count;
}
