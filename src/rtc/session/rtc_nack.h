// Answering a browser's NACK for one stored video packet: each packet is
// resent at most RAVU_P2P_RTC_PACKET_NACK_BUDGET times, and never sooner than
// its minimum gap (set at the first resend from how long the NACK took) after
// its previous send. The counters feed the session's statistics report.
#pragma once

#include "rtc/rtp/rtc_frame.h"

#include <cstdint>

typedef struct {
    uint64_t lost;           // packets NACKed for the first time
    uint64_t success;        // resends granted
    uint64_t not_found;      // sequence numbers no longer stored
    uint64_t time_limited;   // asked again before the gap passed
    uint64_t budget_limited; // asked after the last resend
    uint64_t rtt_total_ms;   // sum of first-send to first-NACK times
} ravu_rtc_nack_stats_t;

enum {
    RAVU_RTC_NACK_RESEND = 0,
    RAVU_RTC_NACK_TIME_LIMITED = 1,
    RAVU_RTC_NACK_BUDGET_LIMITED = 2,
};

// Gap bounds of the first resend: 8/10 of the NACK's delay, within these.
constexpr uint32_t kRavuNackGapMinMs = 50;
constexpr uint32_t kRavuNackGapMaxMs = 300;

// Decides on one NACKed packet sent last at last_send_ms. On RESEND the
// budget is taken from and, on the first resend, the gap is set; the caller
// resends and stamps the send time.
int ravu_rtc_nack_decide(ravu_p2p_rtc_rtp_packet* pkt, uint64_t last_send_ms, uint64_t now_ms,
                         ravu_rtc_nack_stats_t* stats);

// Mean NACK delay: the sum over the lost count (0 without losses).
uint64_t ravu_rtc_nack_rtt_ms(const ravu_rtc_nack_stats_t* stats);
