// The receive side of a browser session's media: datagrams sorted by their
// first byte, the peer's PCMU audio opened and queued for the application,
// and RTCP compounds opened and walked, NACKs handed to the sender side.
#pragma once

#include "rtc/rtp/frame_list.h"

#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>

enum {
    RAVU_RTC_RX_DTLS = 0,
    RAVU_RTC_RX_RTP = 1,
    RAVU_RTC_RX_RTCP = 2,
};

// DTLS records start 20..63; RTCP is told from RTP by its type.
int ravu_rtc_rx_kind(const uint8_t* buf, size_t len);

// A receive queue takes a datagram only while it holds less than this.
constexpr size_t kRavuRtcRxQueueLimit = 51200;
bool ravu_rtc_rx_queue_admits(size_t queued_bytes);

// Why a received RTP packet was not queued (0: queued).
enum {
    RAVU_RTC_RX_QUEUED = 0,
    RAVU_RTC_RX_SHORT = 1,
    RAVU_RTC_RX_BAD_PT = 2,
    RAVU_RTC_RX_UNPROTECT = 3,
    RAVU_RTC_RX_DECODE = 4,
    RAVU_RTC_RX_OTHER_SSRC = 5,
    RAVU_RTC_RX_TOO_LONG = 6,
    RAVU_RTC_RX_NO_BLOCK = 7,
    RAVU_RTC_RX_CLOSED = 8,
};

typedef struct {
    srtp_t in;
    uint32_t remote_audio_ssrc; // from the remote SDP's audio "a=ssrc"
    ravu_p2p_rtc_audio_frame_list* audio;
    uint64_t frame_recv_cnt;
    uint64_t frame_recv_bytes;
    uint64_t first_recv_ms; // 0 until the first frame
    // RTCP packets walked, by type (200..206) and PLI seen.
    uint32_t rtcp_seen[7];
    uint32_t pli_seen;
    // NACK hand-off: media SSRC and the lost sequence numbers.
    void (*on_nack)(void* user, uint32_t media_ssrc, const uint16_t* lost, int count);
    void* user;
} ravu_rtc_receiver_t;

// One SRTP packet (opened in place; len up to 2048). RAVU_RTC_RX_* code.
int ravu_rtc_recv_rtp(ravu_rtc_receiver_t* rx, uint8_t* pkt, int len, uint64_t now_ms);

// One SRTCP compound (opened in place). The packets walked, or -1 when it
// could not be opened or its first packet could not be read.
int ravu_rtc_recv_rtcp(ravu_rtc_receiver_t* rx, uint8_t* pkt, int len);
