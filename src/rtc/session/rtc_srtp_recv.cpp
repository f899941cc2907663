/*
 * Sorts incoming datagrams into DTLS, RTCP or RTP, then handles the two SRTP kinds with the
 * receiver's inbound SRTP context `rx->in`. RTP with payload type 0 is unprotected in place,
 * decoded, filtered to the remote audio SSRC and queued as an audio frame, returning a
 * `RAVU_RTC_RX_*` code for each outcome. RTCP compounds are unprotected in place and walked packet
 * by packet. The walk counts each standard type, logs sender and receiver reports, counts
 * picture-loss requests, and hands generic NACKs to the receiver's `on_nack` callback. Both
 * receive paths overwrite `pkt` with the plaintext.
 */
#include "rtc/session/rtc_srtp_recv.h"

#include "p2p/p2p_log.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/rtp/rtp.h"

#include <cstdlib>
#include <cstring>

namespace
{

// PCMU is the only RTP payload type accepted.
constexpr int kPcmu = 0;
// Both formats are 1, but under different RTCP types: generic NACK under RTPFB, picture-loss under
// PSFB.
constexpr uint8_t kFmtNack = 1;
constexpr uint8_t kFmtPli = 1;

// Big-endian read; callers must have four bytes at p.
uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void log_report(const rtcp_header& hdr, const rtcp_payload& pl)
{
    // For SR and RR, the low 5 bits hold the report-block count. The body is a 4-byte sender SSRC,
    // 20 bytes of sender info for an SR, and 24 bytes per block; an SR with 2 blocks needs 4 + 20
    // + 48 = 72 bytes.
    const uint32_t count = hdr.vpc & 0x1f;
    const bool sender = hdr.pt == RAVU_P2P_RTCP_SR;
    const uint32_t need = 4 + 24 * count + (sender ? 20 : 0);
    if (pl.len < need) {
        ravu_p2p_log_error("No enough space for sender report\n");
        return;
    }
    const uint8_t* p = pl.data;
    ravu_p2p_log_debug("sender_ssrc: %x\n", be32(p));
    p += 4;
    if (sender) {
        ravu_p2p_log_debug("sender report %u.%u %u %d %d\n", be32(p), be32(p + 4), be32(p + 8),
                           static_cast<int>(be32(p + 12)), static_cast<int>(be32(p + 16)));
        p += 20;
    }
    for (uint32_t i = 0; i < count; ++i, p += 24) {
        // Per block: SSRC, fraction lost, 24-bit cumulative lost, highest sequence, jitter, last
        // SR and delay since last SR.
        ravu_p2p_log_debug("receiver report: %x %u %u %u %u %u %u\n", be32(p), p[4], be32(p + 4) & 0xffffff,
                           be32(p + 8), be32(p + 12), be32(p + 16), be32(p + 20));
    }
}

void on_psfb(ravu_rtc_receiver_t* rx, uint8_t fmt)
{
    switch (fmt) {
    case kFmtPli:
        // A picture-loss request forces nothing: the next I-frame recovers.
        ++rx->pli_seen;
        ravu_p2p_log_debug("Receive Picture Loss Indication\n");
        break;
    case 2:
        ravu_p2p_log_debug("Receive Slice Loss Indication\n");
        break;
    case 3:
        ravu_p2p_log_debug("Receive Reference Picture Selection Indication\n");
        break;
    case 4:
        ravu_p2p_log_debug("Receive Full intra request\n");
        break;
    case 15:
        ravu_p2p_log_debug("Receive Application layer FB\n");
        break;
    default:
        ravu_p2p_log_debug("Unkown RTCP Payload-specific FB message, fmt=%u\n", fmt);
        break;
    }
}

void on_rtpfb(ravu_rtc_receiver_t* rx, uint8_t fmt, const rtcp_payload& pl)
{
    if (fmt != kFmtNack) {
        ravu_p2p_log_debug("Unkown RTCP Transport layer FB message, fmt=%u\n", fmt);
        return;
    }
    uint32_t ssrc[2] = {0, 0};
    uint16_t* lost = nullptr;
    // The second parsed SSRC goes to the callback. lost is freed right after the callback returns,
    // so the callback must not keep the pointer.
    const int n = rtcp_parse_nack(pl.data, pl.len, ssrc, &lost);
    ravu_p2p_log_debug("Receive Generic NACK\n");
    if (n > 0 && rx->on_nack != nullptr) {
        rx->on_nack(rx->user, ssrc[1], lost, n);
    }
    free(lost);
}

} // namespace

int ravu_rtc_rx_kind(const uint8_t* buf, size_t len)
{
    // First bytes 20..63 are DTLS records by the standard demultiplexing ranges; anything not
    // recognised as RTCP is treated as RTP.
    if (len > 0 && buf[0] >= 20 && buf[0] <= 63) {
        return RAVU_RTC_RX_DTLS;
    }
    return ravu_p2p_rtcp_is_rtcp_msg(buf, len) != 0 ? RAVU_RTC_RX_RTCP : RAVU_RTC_RX_RTP;
}

bool ravu_rtc_rx_queue_admits(size_t queued_bytes)
{
    // Strictly below the limit: a queue holding exactly the limit refuses more.
    return queued_bytes < kRavuRtcRxQueueLimit;
}

int ravu_rtc_recv_rtp(ravu_rtc_receiver_t* rx, uint8_t* pkt, int len, uint64_t now_ms)
{
    if (len < 4) {
        ravu_p2p_log_error("invalid rtp pkt, len = %d/%d\n", len, 4);
        return RAVU_RTC_RX_SHORT;
    }
    // The payload type is checked before unprotecting, since the RTP header is not encrypted; this
    // avoids decrypting other types.
    const int pt = pkt[1] & 0x7f;
    if (pt != kPcmu) {
        ravu_p2p_log_debug("invalid rtp pt = %d\n", pt);
        return RAVU_RTC_RX_BAD_PT;
    }
    // len is updated to the plaintext length, which the decode below uses.
    const srtp_err_status_t st = srtp_unprotect(rx->in, pkt, &len);
    if (st != srtp_err_status_ok) {
        ravu_p2p_log_error("srtp unprotect failed, ret = %d\n", static_cast<int>(st));
        return RAVU_RTC_RX_UNPROTECT;
    }
    const ravu_p2p_rtp_hdr* hdr = nullptr;
    const void* payload = nullptr;
    unsigned payload_len = 0;
    const int rc = ravu_p2p_rtp_decode_rtp(nullptr, pkt, len, &hdr, &payload, &payload_len);
    if (rc != 0) {
        ravu_p2p_log_error("rtp decocde failed, ret = %d\n", rc);
        return RAVU_RTC_RX_DECODE;
    }
    // Other SSRCs are rejected before a frame is allocated.
    if (ravu_p2p_rtp_get_ssrc(hdr) != rx->remote_audio_ssrc) {
        return RAVU_RTC_RX_OTHER_SSRC;
    }
    ravu_p2p_rtc_audio_frame* f = ravu_p2p_rtc_audio_frame_list_alloc_frame(rx->audio);
    if (f == nullptr) {
        return RAVU_RTC_RX_NO_BLOCK;
    }
    // The frame holds the fixed-length header followed by the payload.
    const uint32_t need = RAVU_P2P_RTP_HDR_LEN + payload_len;
    if (need > f->frame.size) {
        ravu_p2p_log_error("invalid rtp len ? %d/%d\n", static_cast<int>(need),
                           static_cast<int>(f->frame.size));
        // The frame is returned on each failure after allocation, so none is left behind.
        ravu_p2p_rtc_audio_frame_list_free_frame(f);
        return RAVU_RTC_RX_TOO_LONG;
    }
    memcpy(f->frame.buf, hdr->bytes, RAVU_P2P_RTP_HDR_LEN);
    memcpy(f->frame.buf + RAVU_P2P_RTP_HDR_LEN, payload, payload_len);
    f->frame.len = need;
    f->frame.timestamp = ravu_p2p_rtp_get_timestamp(hdr);
    f->frame.pts = f->frame.timestamp;
    if (ravu_p2p_rtc_audio_frame_list_push_back(rx->audio, f) != 0) {
        ravu_p2p_rtc_audio_frame_list_free_frame(f);
        return RAVU_RTC_RX_CLOSED;
    }
    // Counters cover queued frames only; bytes count payload, not header, and first_recv_ms is set
    // once.
    ++rx->frame_recv_cnt;
    rx->frame_recv_bytes += payload_len;
    if (rx->first_recv_ms == 0) {
        rx->first_recv_ms = now_ms;
    }
    return RAVU_RTC_RX_QUEUED;
}

int ravu_rtc_recv_rtcp(ravu_rtc_receiver_t* rx, uint8_t* pkt, int len)
{
    const srtp_err_status_t st = srtp_unprotect_rtcp(rx->in, pkt, &len);
    if (st != srtp_err_status_ok) {
        ravu_p2p_log_error("srtp unprotect failed, ret = %d\n", static_cast<int>(st));
        return -1;
    }
    int walked = 0;
    size_t at = 0;
    while (at < static_cast<size_t>(len)) {
        rtcp_header hdr{};
        rtcp_payload pl{};
        uint8_t padding = 0;
        const int size = rtcp_packet_parse(pkt + at, static_cast<size_t>(len) - at, &hdr, &pl, &padding);
        if (size <= 0) {
            ravu_p2p_log_error("Fail to parse rtcp\n");
            // A parse failure returns -1 only if no packet was walked; otherwise the count so far
            // is returned and the remaining bytes are ignored.
            return walked == 0 ? -1 : walked;
        }
        at += static_cast<size_t>(size);
        ++walked;
        // SR through PSFB are contiguous type numbers, so rtcp_seen is indexed from SR.
        if (hdr.pt >= RAVU_P2P_RTCP_SR && hdr.pt <= RAVU_P2P_RTCP_PSFB) {
            ++rx->rtcp_seen[hdr.pt - RAVU_P2P_RTCP_SR];
        }
        // The same 5 bits are a count for reports and the FMT for feedback messages.
        const uint8_t fmt = hdr.vpc & 0x1f;
        switch (hdr.pt) {
        case RAVU_P2P_RTCP_SR:
            ravu_p2p_log_debug("Receive Sender report RTCP packet\n");
            log_report(hdr, pl);
            break;
        case RAVU_P2P_RTCP_RR:
            ravu_p2p_log_debug("Receive Receiver report RTCP packet\n");
            log_report(hdr, pl);
            break;
        case RAVU_P2P_RTCP_SDES:
            ravu_p2p_log_debug("Receive Source description RTCP packet\n");
            break;
        case RAVU_P2P_RTCP_BYE:
            ravu_p2p_log_debug("Receive Goodbye RTCP packet\n");
            break;
        // 204 is the standard application-defined type.
        case 204:
            ravu_p2p_log_debug("Receive Application-defined RTCP packet\n");
            break;
        case RAVU_P2P_RTCP_RTPFB:
            on_rtpfb(rx, fmt, pl);
            break;
        case RAVU_P2P_RTCP_PSFB:
            on_psfb(rx, fmt);
            break;
        default:
            ravu_p2p_log_debug("Unkown RTCP type %u\n", hdr.pt);
            break;
        }
    }
    return walked;
}
