// RTCP on the shared (rtcp-mux) transport: telling it from RTP, the common
// header, walking a compound packet and the generic NACK of RFC 4585.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint8_t {
    RAVU_P2P_RTCP_SR = 200,
    RAVU_P2P_RTCP_RR = 201,
    RAVU_P2P_RTCP_SDES = 202,
    RAVU_P2P_RTCP_BYE = 203,
    RAVU_P2P_RTCP_RTPFB = 205,
    RAVU_P2P_RTCP_PSFB = 206,
};

// The common header with the length (32-bit words after the header) in host order.
struct rtcp_header {
    uint8_t vpc; // version, padding bit (0x20), count
    uint8_t pt;
    uint16_t length;
};

struct rtcp_payload {
    const uint8_t* data;
    uint32_t len; // without the padding
};

// 1 for RTCP (version 2 and type 192, 195 or 200..207), else 0: the packet is RTP.
int ravu_p2p_rtcp_is_rtcp_msg(const void* data, size_t len);

// Writes the 4 header bytes at *cursor and moves it on; returns 4.
int rtcp_packet_write_header(uint8_t** cursor, uint8_t count, uint8_t pt, uint32_t length_bytes);

// One packet of a compound: its whole size (4 + 4 x length field), so the next
// starts there; -1 (logged) for a refusal.
int rtcp_packet_parse(const uint8_t* data, size_t len, rtcp_header* hdr, rtcp_payload* payload,
                      uint8_t* padding);

// A generic NACK payload (after the common header): the number of distinct lost
// sequence numbers, modulo 65536, in FCI order; *lost is a new list the caller
// releases with free() (null when the count is 0); ssrc[0] sender, ssrc[1] media.
// -1 for a payload under 12 bytes.
int rtcp_parse_nack(const uint8_t* payload, size_t len, uint32_t ssrc[2], uint16_t** lost);
