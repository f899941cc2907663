/*
 * Decides whether one NACKed packet may be resent, updating the shared NACK counters on every
 * outcome. The budget is checked before the gap, so an exhausted packet counts as budget-limited
 * even when it is also too early.
 */
#include "rtc/session/rtc_nack.h"

#include <algorithm>

int ravu_rtc_nack_decide(ravu_p2p_rtc_rtp_packet* pkt, uint64_t last_send_ms, uint64_t now_ms,
                         ravu_rtc_nack_stats_t* stats)
{
    // A send time later than now counts as zero elapsed instead of wrapping the unsigned
    // subtraction.
    const uint64_t elapsed = now_ms > last_send_ms ? now_ms - last_send_ms : 0;
    // An untouched budget marks the packet's first NACK, so it is counted once as lost and its
    // delay is added to the RTT total.
    if (pkt->nack_budget == RAVU_P2P_RTC_PACKET_NACK_BUDGET) {
        ++stats->lost;
        stats->rtt_total_ms += elapsed;
    }
    if (pkt->nack_budget < 1) {
        ++stats->budget_limited;
        return RAVU_RTC_NACK_BUDGET_LIMITED;
    }
    if (elapsed < pkt->resend_gap_ms) {
        ++stats->time_limited;
        return RAVU_RTC_NACK_TIME_LIMITED;
    }
    --pkt->nack_budget;
    if (pkt->resend_gap_ms == 0) {
        // For example, 120 ms gives 96 ms; 30 ms gives 24, raised to 50; 1000 ms gives 800,
        // lowered to 300.
        const uint64_t gap = elapsed * 8 / 10;
        pkt->resend_gap_ms =
            static_cast<uint32_t>(std::clamp<uint64_t>(gap, kRavuNackGapMinMs, kRavuNackGapMaxMs));
    }
    ++stats->success;
    return RAVU_RTC_NACK_RESEND;
}

uint64_t ravu_rtc_nack_rtt_ms(const ravu_rtc_nack_stats_t* stats)
{
    return stats->lost == 0 ? 0 : stats->rtt_total_ms / stats->lost;
}
