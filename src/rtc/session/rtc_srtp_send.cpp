/*
 * Sends a session's audio and video as SRTP through the sender's send callback and keeps byte
 * counters per kind. Each first send asks a session state for its next header with write_header,
 * and protect_and_send then checks room for the tag, protects and sends. The plain path protects
 * inside the packet's block and records total_len, which a plain resend sends again. The RTX path
 * protects a copy in build and leaves the block's header readable, so a resend can copy its marker
 * and timestamp.
 */
#include "rtc/session/rtc_srtp_send.h"

#include "p2p/p2p_log.h"

#include <cstring>

namespace
{

// Bytes of the original sequence number placed between the RTX header and the payload, high byte
// first.
constexpr size_t kOsnLen = 2;

void init_state(ravu_p2p_rtp_session* st, ravu_rtc_send_stream_t stream)
{
    ravu_p2p_rtp_session_init(st, stream.pt, stream.ssrc);
}

// Puts the next header of state st (marker, timestamp ts) at dst.
void write_header(ravu_p2p_rtp_session* st, int marker, uint32_t ts, uint8_t* dst)
{
    // Only the fixed header is copied out, and its timestamp is then replaced by ts.
    const void* hdr = nullptr;
    int hdr_len = 0;
    ravu_p2p_rtp_encode_rtp(st, -1, marker, 1, 0, &hdr, &hdr_len);
    memcpy(dst, hdr, RAVU_P2P_RTP_HDR_LEN);
    ravu_p2p_rtp_set_timestamp(reinterpret_cast<ravu_p2p_rtp_hdr*>(dst), ts);
}

// Protects len bytes at buf (room for cap) and sends them. The protected
// length, or -1.
int protect_and_send(ravu_rtc_sender_t* s, uint8_t* buf, int len, size_t cap)
{
    // The tag goes behind the packet: it must fit before protecting.
    if (static_cast<size_t>(len) + s->trailer > cap) {
        ravu_p2p_log_error("send frame: srtp result len too big, rtp_len = %d\n", len);
        return -1;
    }
    // srtp_protect rewrites len to the protected length. For example, with a trailer of 10 and cap
    // 1500, a plain packet of up to 1490 bytes passes the check above.
    const srtp_err_status_t st = srtp_protect(s->out, buf, &len);
    if (st != srtp_err_status_ok) {
        ravu_p2p_log_error("send frame: srtp failed, stat = %d\n", static_cast<int>(st));
        return -1;
    }
    if (s->send(s->user, buf, static_cast<size_t>(len)) < 0) {
        return -1;
    }
    return len;
}

size_t block_room(const ravu_p2p_rtc_rtp_packet* pkt)
{
    // Room for header, payload and tag after the packet record. It is 0 when the block is no
    // bigger than the record, and protect_and_send then refuses any packet.
    return pkt->capacity > RAVU_P2P_RTC_PACKET_RECORD ? pkt->capacity - RAVU_P2P_RTC_PACKET_RECORD : 0;
}

// Plain first send: header in the block, protected in place and kept.
int send_plain(ravu_rtc_sender_t* s, ravu_p2p_rtp_session* st, ravu_p2p_rtc_rtp_packet* pkt, int marker,
               uint32_t ts)
{
    // The header sits directly in front of the payload in the block, so one protect covers both.
    pkt->hdr_len = RAVU_P2P_RTP_HDR_LEN;
    pkt->ext_len = 0;
    uint8_t* hdr = ravu_p2p_rtc_packet_header(pkt);
    write_header(st, marker, ts, hdr);
    pkt->seq = ravu_p2p_rtp_get_seq(reinterpret_cast<const ravu_p2p_rtp_hdr*>(hdr));
    const int len =
        protect_and_send(s, hdr, static_cast<int>(RAVU_P2P_RTP_HDR_LEN + pkt->payload_len), block_room(pkt));
    if (len < 0) {
        return -1;
    }
    // From here the block holds the protected bytes, and total_len is what a plain resend sends
    // unchanged.
    pkt->total_len = static_cast<uint32_t>(len);
    return len;
}

} // namespace

int ravu_rtc_sender_init(ravu_rtc_sender_t* s, ravu_rtc_send_stream_t audio, ravu_rtc_send_stream_t video,
                         ravu_rtc_send_stream_t rtx, bool rtx_enabled, srtp_t out)
{
    init_state(&s->audio, audio);
    init_state(&s->video, video);
    init_state(&s->rtx, rtx);
    s->rtx_enabled = rtx_enabled;
    s->out = out;
    // Looked up once: the library finds it by walking the session's streams.
    s->trailer = SRTP_MAX_TRAILER_LEN;
    if (out != nullptr && srtp_get_protect_trailer_length(out, 0, 0, &s->trailer) != srtp_err_status_ok) {
        s->trailer = SRTP_MAX_TRAILER_LEN;
    }
    s->audio_bytes = 0;
    s->video_bytes = 0;
    s->rtp_send_cnt = 0;
    // send and user are not set here. protect_and_send calls s->send, so the caller sets both
    // before the first send.
    return 0;
}

int ravu_rtc_send_audio(ravu_rtc_sender_t* s, ravu_p2p_rtc_rtp_packet* pkt, uint32_t ts)
{
    const int len = send_plain(s, &s->audio, pkt, 1, ts);
    if (len < 0) {
        return -1;
    }
    s->audio_bytes += static_cast<uint64_t>(len);
    return 0;
}

int ravu_rtc_send_video(ravu_rtc_sender_t* s, ravu_p2p_rtc_rtp_packet* pkt, uint32_t ts)
{
    int len = -1;
    if (!s->rtx_enabled) {
        len = send_plain(s, &s->video, pkt, pkt->last != 0 ? 1 : 0, ts);
    } else {
        // The unprotected header stays in the block: a resend takes its
        // timestamp from there.
        pkt->hdr_len = RAVU_P2P_RTP_HDR_LEN;
        pkt->ext_len = 0;
        uint8_t* hdr = ravu_p2p_rtc_packet_header(pkt);
        write_header(&s->video, pkt->last != 0 ? 1 : 0, ts, hdr);
        pkt->seq = ravu_p2p_rtp_get_seq(reinterpret_cast<const ravu_p2p_rtp_hdr*>(hdr));
        const size_t plain = RAVU_P2P_RTP_HDR_LEN + pkt->payload_len;
        // This check keeps the copy below inside the scratch buffer; protect_and_send then also
        // checks room for the tag.
        if (plain > s->build.size()) {
            ravu_p2p_log_error("send frame: srtp result len too big, rtp_len = %d\n",
                               static_cast<int>(plain));
            return -1;
        }
        memcpy(s->build.data(), hdr, plain);
        len = protect_and_send(s, s->build.data(), static_cast<int>(plain), s->build.size());
    }
    if (len < 0) {
        return -1;
    }
    s->video_bytes += static_cast<uint64_t>(len);
    ++s->rtp_send_cnt;
    return 0;
}

int ravu_rtc_resend_video(ravu_rtc_sender_t* s, ravu_p2p_rtc_rtp_packet* pkt)
{
    // Without RTX the stored protected bytes go out again as they are, with no new protect and no
    // change to rtp_send_cnt.
    if (!s->rtx_enabled) {
        if (s->send(s->user, ravu_p2p_rtc_packet_header(pkt), pkt->total_len) < 0) {
            return -1;
        }
        s->video_bytes += pkt->total_len;
        return 0;
    }
    // Layout is RTX header, two bytes of the original sequence number, then payload. For example,
    // seq 0x1234 is written as 0x12 then 0x34.
    const size_t plain = RAVU_P2P_RTP_HDR_LEN + kOsnLen + pkt->payload_len;
    if (plain > s->build.size()) {
        ravu_p2p_log_error("send frame: srtp result len too big, rtp_len = %d\n", static_cast<int>(plain));
        return -1;
    }
    const auto* orig = reinterpret_cast<const ravu_p2p_rtp_hdr*>(ravu_p2p_rtc_packet_header(pkt));
    uint8_t* out = s->build.data();
    // Marker and timestamp come from the plain header that the RTX first send left in the block;
    // the sequence number comes from the RTX state.
    write_header(&s->rtx, ravu_p2p_rtp_get_marker(orig), ravu_p2p_rtp_get_timestamp(orig), out);
    out[RAVU_P2P_RTP_HDR_LEN] = static_cast<uint8_t>(pkt->seq >> 8);
    out[RAVU_P2P_RTP_HDR_LEN + 1] = static_cast<uint8_t>(pkt->seq);
    memcpy(out + RAVU_P2P_RTP_HDR_LEN + kOsnLen, ravu_p2p_rtc_packet_payload(pkt), pkt->payload_len);
    const int len = protect_and_send(s, out, static_cast<int>(plain), s->build.size());
    if (len < 0) {
        return -1;
    }
    s->video_bytes += static_cast<uint64_t>(len);
    return 0;
}
