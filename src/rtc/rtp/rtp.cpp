/*
 * Builds outgoing RTP headers and reads incoming RTP packets for one session. Init seeds a 12-byte
 * header template, and each encode advances that template's timestamp and sequence number and
 * hands it back, so the caller must use or copy it before the next call. Decode only locates the
 * header, extension and payload inside the caller's buffer. The update functions learn the peer
 * SSRC, check the payload type and run the RFC 3550 A.1 sequence tracker held in seq_ctrl.
 */
#include "rtc/rtp/rtp.h"

#include "p2p/p2p_log.h"
#include "p2p/util/rand_text.h"
#include "rtc/rtp/wire_bytes.h"

#include <cstdio>
#include <cstring>

namespace
{

constexpr uint32_t kMinSequential = 2;
// Forward jumps below kMaxDropout count as in order and backward steps within kMaxMisorder as late
// packets; anything else is treated as a possible restart.
constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;

uint32_t random_u32()
{
    uint8_t b[4] = {};
    ravu_p2p_misc_rand_hex(b, sizeof(b));
    return ravu_rtc_get_be32(b);
}

void write_seq(ravu_p2p_rtp_session* ses)
{
    // Only the low 16 bits of out_extseq go on the wire, so 0x10005 is written as 5.
    ravu_rtc_put_be16(ses->out_hdr.bytes + 2, static_cast<uint16_t>(ses->out_extseq));
}

} // namespace

int ravu_p2p_rtp_session_init(ravu_p2p_rtp_session* ses, int default_pt, uint32_t sender_ssrc)
{
    ravu_p2p_log_info("ravu_p2p_rtp_session_init: ses=%p, default_pt=%d, ssrc=0x%x\n",
                      static_cast<void*>(ses), default_pt, sender_ssrc);
    while (sender_ssrc == 0 || sender_ssrc == 0xFFFFFFFFu) {
        sender_ssrc = random_u32();
    }
    // The memset also zeroes the timestamp bytes, the receive counter and the sequence tracker, so
    // the first incoming packet seeds seq_ctrl.
    std::memset(ses, 0, sizeof(*ses));
    ses->out_pt = static_cast<uint8_t>(default_pt);
    ses->out_extseq = random_u32() & 0x7FFF;
    ses->peer_ssrc = 0;
    ses->out_hdr.bytes[0] = 0x80;
    ses->out_hdr.bytes[1] = static_cast<uint8_t>(default_pt & 0x7F);
    // encode increments before writing, so the first packet sent carries this value plus one.
    write_seq(ses);
    ravu_rtc_put_be32(ses->out_hdr.bytes + 8, sender_ssrc);
    return 0;
}

int ravu_p2p_rtp_session_init2(ravu_p2p_rtp_session* ses, const ravu_p2p_rtp_session_setting* settings)
{
    const bool has_pt = (settings->flags & RAVU_P2P_RTP_SETTING_PT) != 0;
    const bool has_ssrc = (settings->flags & RAVU_P2P_RTP_SETTING_SSRC) != 0;
    ravu_p2p_rtp_session_init(ses, has_pt ? settings->default_pt : 0, has_ssrc ? settings->sender_ssrc : 0);
    if ((settings->flags & RAVU_P2P_RTP_SETTING_SEQ) != 0) {
        ses->out_extseq = settings->seq;
        write_seq(ses);
    }
    if ((settings->flags & RAVU_P2P_RTP_SETTING_TS) != 0) {
        ravu_rtc_put_be32(ses->out_hdr.bytes + 4, settings->ts);
    }
    return 0;
}

int ravu_p2p_rtp_encode_rtp(ravu_p2p_rtp_session* ses, int pt, int marker, int payload_len, int ts_step,
                            const void** hdr, int* hdr_len)
{
    // The timestamp advances even for an empty payload, so a caller can let time pass without
    // sending; it wraps modulo 2^32, and 1000 plus a step of 3000 gives 4000.
    const uint32_t ts = ravu_rtc_get_be32(ses->out_hdr.bytes + 4) + static_cast<uint32_t>(ts_step);
    ravu_rtc_put_be32(ses->out_hdr.bytes + 4, ts);
    if (payload_len == 0) {
        *hdr = nullptr;
        *hdr_len = 0;
        return 0;
    }
    ses->out_extseq++;
    write_seq(ses);
    const int type = pt == -1 ? ses->out_pt : pt;
    // Bit 7 of byte 1 is the marker and the low 7 bits the payload type, so a pt above 127 is cut
    // to its low bits.
    ses->out_hdr.bytes[1] = static_cast<uint8_t>((marker != 0 ? 0x80 : 0) | (type & 0x7F));
    *hdr = ses->out_hdr.bytes;
    *hdr_len = RAVU_P2P_RTP_HDR_LEN;
    return 0;
}

int ravu_p2p_rtp_decode_rtp2(ravu_p2p_rtp_session* /*ses*/, const void* pkt, int pkt_len,
                             const ravu_p2p_rtp_hdr** hdr, ravu_p2p_rtp_dec_hdr* dec_hdr,
                             const void** payload, unsigned* payload_len)
{
    const auto* p = static_cast<const uint8_t*>(pkt);
    *dec_hdr = ravu_p2p_rtp_dec_hdr{};
    *payload = nullptr;
    *payload_len = 0;
    *hdr = nullptr;
    if (p == nullptr || pkt_len < static_cast<int>(RAVU_P2P_RTP_HDR_LEN)) {
        return RAVU_P2P_RTP_EINLEN;
    }
    if ((p[0] >> 6) != 2) {
        return RAVU_P2P_RTP_EINVER;
    }
    *hdr = reinterpret_cast<const ravu_p2p_rtp_hdr*>(p);
    const size_t len = static_cast<size_t>(pkt_len);
    // The low 4 bits of byte 0 count the 4-byte CSRCs after the fixed header. With one CSRC and an
    // extension of length 2, the payload starts at 12 + 4 + 4 + 8 = 28.
    size_t offset = RAVU_P2P_RTP_HDR_LEN + 4u * (p[0] & 0x0F);
    if ((p[0] & 0x10) != 0) {
        if (offset + 4 > len) {
            return RAVU_P2P_RTP_EINLEN;
        }
        dec_hdr->ext_hdr = p + offset;
        dec_hdr->ext_len = ravu_rtc_get_be16(p + offset + 2);
        dec_hdr->ext = p + offset + 4;
        offset += 4 + 4u * dec_hdr->ext_len;
    }
    if (offset > len) {
        *dec_hdr = ravu_p2p_rtp_dec_hdr{};
        return RAVU_P2P_RTP_EINLEN;
    }
    *payload = p + offset;
    *payload_len = static_cast<unsigned>(len - offset);
    if ((p[0] & 0x20) != 0 && *payload_len > 0) {
        const uint8_t pad = p[len - 1];
        // A padding count larger than the payload is left in place rather than rejected.
        if (pad <= *payload_len) {
            *payload_len -= pad;
        }
    }
    return 0;
}

int ravu_p2p_rtp_decode_rtp(ravu_p2p_rtp_session* ses, const void* pkt, int pkt_len,
                            const ravu_p2p_rtp_hdr** hdr, const void** payload, unsigned* payload_len)
{
    ravu_p2p_rtp_dec_hdr unused{};
    return ravu_p2p_rtp_decode_rtp2(ses, pkt, pkt_len, hdr, &unused, payload, payload_len);
}

void ravu_p2p_rtp_seq_init(ravu_p2p_rtp_seq_session* sess, uint16_t seq)
{
    sess->base_seq = seq;
    // Setting max_seq one below the first number makes that packet look in order; bad_seq 65537
    // can never match a 16-bit number.
    sess->max_seq = static_cast<uint16_t>(seq - 1);
    sess->bad_seq = RAVU_P2P_RTP_SEQ_MOD + 1;
    sess->cycles = 0;
    sess->probation = kMinSequential;
}

void ravu_p2p_rtp_seq_update(ravu_p2p_rtp_seq_session* sess, uint16_t seq, ravu_p2p_rtp_status* status)
{
    status->flags = 0;
    status->diff = 0;
    const uint16_t udelta = static_cast<uint16_t>(seq - sess->max_seq);
    if (sess->probation != 0) {
        status->flags |= RAVU_P2P_RTP_STATUS_PROBATION;
        // Starting at 500 (max_seq 499, probation 2), packet 500 brings probation to 1 with the
        // flag still set; 501 brings it to 0 and clears the flag, each with diff 1.
        if (seq == static_cast<uint16_t>(sess->max_seq + 1)) {
            sess->probation--;
            sess->max_seq = seq;
            status->diff = 1;
            if (sess->probation == 0) {
                status->flags &= ~RAVU_P2P_RTP_STATUS_PROBATION;
            }
        } else {
            status->flags |= RAVU_P2P_RTP_STATUS_BAD;
            status->flags |= seq == sess->max_seq ? RAVU_P2P_RTP_STATUS_DUP : RAVU_P2P_RTP_STATUS_OUTORDER;
            sess->probation = kMinSequential - 1;
            sess->max_seq = seq;
        }
        return;
    }
    if (udelta == 0) {
        status->flags |= RAVU_P2P_RTP_STATUS_DUP;
    } else if (udelta < kMaxDropout) {
        // A forward step that lands below max_seq has wrapped past 65535: max 65530 followed by
        // seq 3 gives udelta 9 and adds 65536 to cycles.
        if (seq < sess->max_seq) {
            sess->cycles += RAVU_P2P_RTP_SEQ_MOD;
        }
        sess->max_seq = seq;
        status->diff = udelta;
    } else if (udelta > RAVU_P2P_RTP_SEQ_MOD - kMaxMisorder) {
        status->flags |= RAVU_P2P_RTP_STATUS_OUTORDER;
    } else if (seq == sess->bad_seq) {
        // Two in a row after a big jump: the sender restarted.
        status->flags |= RAVU_P2P_RTP_STATUS_RESTART | RAVU_P2P_RTP_STATUS_PROBATION;
        sess->base_seq = seq;
        sess->max_seq = seq;
        sess->cycles = 0;
        sess->bad_seq = RAVU_P2P_RTP_SEQ_MOD + 1;
        status->diff = 1;
    } else {
        // The first big jump is only remembered: max 1000 followed by seq 40000 sets bad_seq 40001
        // and marks the packet bad. If 40001 arrives next, the branch above resynchronises.
        sess->bad_seq = (seq + 1u) & (RAVU_P2P_RTP_SEQ_MOD - 1);
        status->flags |= RAVU_P2P_RTP_STATUS_BAD | RAVU_P2P_RTP_STATUS_OUTORDER;
    }
}

void ravu_p2p_rtp_session_update2(ravu_p2p_rtp_session* ses, const ravu_p2p_rtp_hdr* hdr,
                                  ravu_p2p_rtp_status* status, int check_pt)
{
    status->flags = 0;
    status->diff = 0;
    const uint32_t ssrc = ravu_p2p_rtp_get_ssrc(hdr);
    uint32_t ssrc_flag = 0;
    // The first packet's SSRC is adopted; a different one later is adopted too, but flagged.
    if (ses->peer_ssrc == 0) {
        ses->peer_ssrc = ssrc;
    } else if (ses->peer_ssrc != ssrc) {
        ssrc_flag = RAVU_P2P_RTP_STATUS_SSRC_CHANGED;
        ses->peer_ssrc = ssrc;
    }
    // The payload type is checked against the session's own outgoing type; on a mismatch, sequence
    // tracking is skipped and the packet is not counted.
    if (check_pt != 0 && ravu_p2p_rtp_get_pt(hdr) != ses->out_pt) {
        status->flags = ssrc_flag | RAVU_P2P_RTP_STATUS_BAD | RAVU_P2P_RTP_STATUS_BADPT;
        return;
    }
    const uint16_t seq = ravu_p2p_rtp_get_seq(hdr);
    // Until a packet has been counted, each packet reseeds the tracker with its own number.
    if (ses->received == 0) {
        ravu_p2p_rtp_seq_init(&ses->seq_ctrl, seq);
    }
    ravu_p2p_rtp_seq_update(&ses->seq_ctrl, seq, status);
    status->flags |= ssrc_flag;
    const bool bad = (status->flags & RAVU_P2P_RTP_STATUS_BAD) != 0;
    // Bad packets are not counted, except the one that confirms a restart.
    if (!bad || (status->flags & RAVU_P2P_RTP_STATUS_RESTART) != 0) {
        ses->received++;
    }
}

void ravu_p2p_rtp_session_update(ravu_p2p_rtp_session* ses, const ravu_p2p_rtp_hdr* hdr,
                                 ravu_p2p_rtp_status* status)
{
    ravu_p2p_rtp_session_update2(ses, hdr, status, 1);
}

uint32_t ravu_p2p_rtp_get_timestamp(const ravu_p2p_rtp_hdr* hdr)
{
    return hdr == nullptr ? 0xFFFFFFFFu : ravu_rtc_get_be32(hdr->bytes + 4);
}

int ravu_p2p_rtp_set_timestamp(ravu_p2p_rtp_hdr* hdr, uint32_t ts)
{
    if (hdr == nullptr) {
        return -1;
    }
    ravu_rtc_put_be32(hdr->bytes + 4, ts);
    return 0;
}

uint16_t ravu_p2p_rtp_get_seq(const ravu_p2p_rtp_hdr* hdr)
{
    return hdr == nullptr ? 65535 : ravu_rtc_get_be16(hdr->bytes + 2);
}

uint32_t ravu_p2p_rtp_get_ssrc(const ravu_p2p_rtp_hdr* hdr)
{
    return hdr == nullptr ? 0 : ravu_rtc_get_be32(hdr->bytes + 8);
}

int ravu_p2p_rtp_get_pt(const ravu_p2p_rtp_hdr* hdr)
{
    return hdr == nullptr ? -1 : hdr->bytes[1] & 0x7F;
}

int ravu_p2p_rtp_get_marker(const ravu_p2p_rtp_hdr* hdr)
{
    return hdr == nullptr ? 0 : hdr->bytes[1] >> 7;
}

void ravu_p2p_rtp_dump_rtp_hdr(const ravu_p2p_rtp_hdr* hdr)
{
    if (hdr == nullptr) {
        return;
    }
    const uint8_t* b = hdr->bytes;
    char text[96];
    const int n = std::snprintf(text, sizeof(text), "%u %u %u %u %u %u ", b[0] >> 6, (b[0] >> 5) & 1u,
                                (b[0] >> 4) & 1u, b[0] & 0x0Fu, b[1] >> 7, b[1] & 0x7Fu);
    std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%u %u %u",
                  unsigned{ravu_p2p_rtp_get_seq(hdr)}, ravu_p2p_rtp_get_timestamp(hdr),
                  ravu_p2p_rtp_get_ssrc(hdr));
    ravu_p2p_log_trace("rtp: %s\n", text);
}
