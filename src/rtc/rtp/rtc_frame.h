// Frames handed to the engine, and the RTP packet record that the H.264
// packetizer cuts them into.
#pragma once

#include "base/util/ravu_list.h"

#include <cstdint>

struct ravu_p2p_memory_pool;

enum ravu_p2p_rtc_frame_type {
    ravu_p2p_rtc_frame_type_audio = 0,
    ravu_p2p_rtc_frame_type_video_p = 1,
    ravu_p2p_rtc_frame_type_video_i = 2,
};

// A whole frame, owned by the caller.
struct ravu_p2p_rtc_frame_t {
    uint8_t* buf;
    uint32_t size; // capacity of buf
    uint32_t len;  // bytes in use
    uint64_t pts;  // microseconds
    uint64_t timestamp;
    int frame_type; // ravu_p2p_rtc_frame_type
};

// One block of a packet pool: this record, then room for the 12-byte RTP
// header (written by the sender), then the RTP payload.
struct ravu_p2p_rtc_rtp_packet {
    LIST_HEAD link;
    uint32_t capacity;    // block bytes
    uint32_t total_len;   // header + extension + payload
    uint32_t hdr_len;     // 12
    uint32_t ext_len;     // 0
    uint32_t payload_len; //
    uint32_t last;        // last packet of its frame: the sender sets the marker
    uint32_t nack_budget; // resends left (3 at creation)
    uint32_t resend_gap_ms;
    uint64_t reserved;
    // The 16-bit RTP sequence number the packet went out under, zero-extended:
    // NACK entries carry 16-bit numbers, so the ARQ index is keyed by them.
    uint64_t seq;
};

enum : uint32_t {
    RAVU_P2P_RTC_PACKET_RECORD = 64,
    RAVU_P2P_RTC_PACKET_NACK_BUDGET = 3,
};
static_assert(sizeof(ravu_p2p_rtc_rtp_packet) <= RAVU_P2P_RTC_PACKET_RECORD,
              "the packet record must fit the 64 bytes before the RTP header");

// Where the RTP header and the payload of a packet lie in its block.
inline uint8_t* ravu_p2p_rtc_packet_header(ravu_p2p_rtc_rtp_packet* pkt)
{
    return reinterpret_cast<uint8_t*>(pkt) + RAVU_P2P_RTC_PACKET_RECORD;
}

inline uint8_t* ravu_p2p_rtc_packet_payload(ravu_p2p_rtc_rtp_packet* pkt)
{
    return ravu_p2p_rtc_packet_header(pkt) + pkt->hdr_len + pkt->ext_len;
}
