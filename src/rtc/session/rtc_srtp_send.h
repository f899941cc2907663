// The SRTP send paths of a browser session. The plain path builds the RTP
// header inside the packet's own block, protects in place and keeps the
// protected bytes, so a NACK costs one send. The RTX path (RFC 4588, when the
// peer negotiated RTX for the video payload) builds each send in a scratch
// buffer: first sends under the video state, resends under the RTX state
// with the original sequence number in front of the payload.
#pragma once

#include "rtc/rtp/rtc_frame.h"
#include "rtc/rtp/rtp.h"

#include <srtp2/srtp.h>

#include <array>
#include <cstddef>
#include <cstdint>

typedef struct {
    ravu_p2p_rtp_session audio;
    ravu_p2p_rtp_session video;
    ravu_p2p_rtp_session rtx;
    bool rtx_enabled;
    srtp_t out;
    uint32_t trailer; // the tag's bytes behind a packet, the same for every one of the session
    int (*send)(void* user, const uint8_t* buf, size_t len);
    void* user;
    std::array<uint8_t, 1500> build;
    uint64_t audio_bytes;
    uint64_t video_bytes;
    uint64_t rtp_send_cnt; // video packets sent the first time
} ravu_rtc_sender_t;

typedef struct {
    int pt;
    uint32_t ssrc;
} ravu_rtc_send_stream_t;

// Send states from the negotiated local SDP's payload types and SSRCs. 0.
int ravu_rtc_sender_init(ravu_rtc_sender_t* s, ravu_rtc_send_stream_t audio, ravu_rtc_send_stream_t video,
                         ravu_rtc_send_stream_t rtx, bool rtx_enabled, srtp_t out);

// First send of a video packet with RTP timestamp ts: the path negotiated;
// pkt->seq notes the sequence number. 0, or -1 (logged) when protection fails
// or the result does not fit.
int ravu_rtc_send_video(ravu_rtc_sender_t* s, ravu_p2p_rtc_rtp_packet* pkt, uint32_t ts);

// Resend after a NACK: the stored bytes (plain) or an RTX packet. 0 or -1.
int ravu_rtc_resend_video(ravu_rtc_sender_t* s, ravu_p2p_rtc_rtp_packet* pkt);

// One audio frame as one RTP packet, marker set, on the plain path.
int ravu_rtc_send_audio(ravu_rtc_sender_t* s, ravu_p2p_rtc_rtp_packet* pkt, uint32_t ts);
