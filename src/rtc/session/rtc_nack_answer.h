// A browser's generic NACK answered from the video list's ARQ index: each
// lost sequence number looked up, judged by its budget and gap, and resent on
// the negotiated path. The packet record's spare u64 holds the time of its
// last send (ms), stamped by the sender's caller at each send.
#pragma once

#include "rtc/rtp/frame_list.h"
#include "rtc/session/rtc_nack.h"
#include "rtc/session/rtc_srtp_send.h"

#include <cstdint>

typedef struct {
    int handle; // for the log lines
    ravu_p2p_rtc_frame_list* video;
    ravu_rtc_sender_t* sender;
    uint32_t local_video_ssrc;
    ravu_rtc_nack_stats_t stats;
} ravu_rtc_nack_ctx_t;

inline uint64_t ravu_rtc_packet_last_send(const ravu_p2p_rtc_rtp_packet* pkt)
{
    return pkt->reserved;
}
inline void ravu_rtc_packet_stamp_send(ravu_p2p_rtc_rtp_packet* pkt, uint64_t now_ms)
{
    pkt->reserved = now_ms;
}

// Answers one NACK; the number of packets resent. A NACK for another media
// SSRC than the local video one is ignored (0, nothing counted).
int ravu_rtc_nack_answer(ravu_rtc_nack_ctx_t* ctx, uint32_t media_ssrc, const uint16_t* lost, int count,
                         uint64_t now_ms);
