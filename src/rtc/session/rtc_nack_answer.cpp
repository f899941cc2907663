/*
 * Answers a NACK's sequence numbers one by one. Each is looked up in the video list's ARQ index
 * and judged by ravu_rtc_nack_decide. Granted packets are stamped and resent through the sender,
 * and every miss or refusal is logged and skipped without stopping the loop.
 */
#include "rtc/session/rtc_nack_answer.h"

#include "p2p/p2p_log.h"

int ravu_rtc_nack_answer(ravu_rtc_nack_ctx_t* ctx, uint32_t media_ssrc, const uint16_t* lost, int count,
                         uint64_t now_ms)
{
    // A NACK for any other SSRC is dropped before anything is counted.
    if (media_ssrc != ctx->local_video_ssrc) {
        return 0;
    }
    int resent = 0;
    for (int i = 0; i < count; ++i) {
        const uint16_t seq = lost[i];
        ravu_p2p_rtc_rtp_packet* pkt = nullptr;
        if (ravu_p2p_rtc_frame_list_arq_find_packet(ctx->video, seq, &pkt) != 0) {
            ravu_p2p_log_debug("rtc session %d handle nack %d failed: pkt not found\n", ctx->handle, seq);
            // This counter lives here because ravu_rtc_nack_decide never sees a packet that is
            // missing.
            ++ctx->stats.not_found;
            continue;
        }
        const int verdict = ravu_rtc_nack_decide(pkt, ravu_rtc_packet_last_send(pkt), now_ms, &ctx->stats);
        if (verdict == RAVU_RTC_NACK_BUDGET_LIMITED) {
            ravu_p2p_log_debug("rtc session %d handle nack %d failed: rtx budget limited\n", ctx->handle,
                               seq);
            continue;
        }
        if (verdict == RAVU_RTC_NACK_TIME_LIMITED) {
            ravu_p2p_log_debug("rtc session %d handle nack %d failed: rtx time limited\n", ctx->handle, seq);
            continue;
        }
        // The send time is stamped before sending, so a failed resend still delays the next one by
        // the gap, and its budget is already spent.
        ravu_rtc_packet_stamp_send(pkt, now_ms);
        if (ravu_rtc_resend_video(ctx->sender, pkt) != 0) {
            ravu_p2p_log_error("send rtp packet failed, ret = %d\n", -1);
            continue;
        }
        ravu_p2p_log_debug("rtc session %d handle nack %d : budget = %d\n", ctx->handle, seq,
                           static_cast<int>(pkt->nack_budget));
        // Only resends that the sender accepted are counted in the return value.
        ++resent;
    }
    return resent;
}
