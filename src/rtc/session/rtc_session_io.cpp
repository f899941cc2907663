// The datagrams of a P2P session: every KCP datagram leaves with its
// HMAC-SHA1 tag, spread over ICE and the relays by share; every received one
// is checked (length, conversation, tag in constant time) before KCP sees it.
#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/engine/rtc_first_frame.h"
#include "rtc/session/rtc_p2p_session.h"

#include <array>
#include <cstring>

namespace
{

// A datagram shorter than a KCP header plus its tag can hold neither, so input drops it before
// reading the conversation or computing a tag.
constexpr uint32_t kMinDatagram = IKCP_OVERHEAD + RTC_CHANNEL_TAG;

// ORs every byte difference instead of returning at the first mismatch, so the time taken does not
// depend on how many leading tag bytes match.
bool same_tag(const uint8_t* a, const uint8_t* b)
{
    uint8_t diff = 0;
    for (uint32_t i = 0; i < RTC_CHANNEL_TAG; ++i) {
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

// 1..99, not a secret: only spreads datagrams over transports.
int draw(rtc_p2p_session* p)
{
    // xorshift32 step (shifts 13, 17, 5); a zero state would stay zero forever, so the seed must
    // be nonzero.
    uint32_t x = p->rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p->rng = x;
    // x % 99 is 0..98, so the draw is 1..99: a share of 0 never sends, a share of 99 or more
    // always does.
    return static_cast<int>(x % 99) + 1;
}

} // namespace

int rtc_session_set_key(rtc_p2p_session* p, const uint8_t key[RTC_CHANNEL_KEY])
{
    // Skipping the copy when key is p->key avoids a memcpy onto itself.
    if (key != p->key) {
        memcpy(p->key, key, RTC_CHANNEL_KEY);
    }
    bool keyed = true;
    for (auto& ch : p->channels) {
        // The && short-circuits: after the first channel that fails, later channels are not
        // re-keyed, and the tag key is cleared below.
        keyed = keyed && rtc_channel_set_key(ch.get(), p->key) == 0;
    }
    if (!keyed || !p->tag_key.set_key(p->key, RTC_CHANNEL_KEY)) {
        p->tag_key.clear();
        return -1;
    }
    return 0;
}

rtc_channel* rtc_session_channel(rtc_p2p_session* p, uint32_t conv)
{
    if (conv == RTC_CHANNEL_CONTROL_CONV) {
        // The control record is the last element; an empty vector yields nullptr.
        return p->channels.empty() ? nullptr : p->channels.back().get();
    }
    // conv equal to the count would name the control record: only numbers below it are data channels.
    if (conv >= p->s->params.channel_count || conv >= p->channels.size()) {
        return nullptr;
    }
    return p->channels[conv].get();
}

int rtc_session_output(rtc_channel* ch, const uint8_t* data, int len)
{
    rtc_p2p_session* p = ch->owner;
    std::array<uint8_t, 1600> buf;
    // Rejects datagrams shorter than a KCP header, or too long to leave room for the tag in the
    // 1600-byte buffer.
    if (len < static_cast<int>(IKCP_OVERHEAD) || len + RTC_CHANNEL_TAG > buf.size()) {
        return -1;
    }
    memcpy(buf.data(), data, static_cast<size_t>(len));
    if (!p->tag_key.tag(data, static_cast<size_t>(len), buf.data() + len)) {
        return -1;
    }
    const auto total = static_cast<uint32_t>(len) + RTC_CHANNEL_TAG;
    if (ch->first_send_ms == 0) {
        ch->first_send_ms = ravu_p2p_misc_get_current_time_ms();
        ravu_p2p_log_info("channel %u first send\n", ch->index);
        // Channel index 1 counts as the video channel for the first-frame trace.
        if (ch->index == 1) {
            rtc_first_frame_step(p->s->handle, "video first datagram");
        }
    }
    // One draw is compared against every transport's share, so the shares are thresholds, not
    // disjoint ranges. With ice 60, udp 40 and tcp 0, a draw of 30 goes over ICE and UDP, 50 over
    // ICE only, and 70 over none.
    int r = draw(p);
    const uint32_t cmd = ikcp_getcmd(data);
    const bool control = ch->conv == RTC_CHANNEL_CONTROL_CONV;
    // Control PUSH segments skip ICE, but every control datagram goes over the UDP relay whenever
    // it exists.
    if (p->ice != nullptr && r <= p->share.ice && !(control && cmd == IKCP_CMD_PUSH)) {
        if (ravu_p2p_ice_session_sendto(p->ice, buf.data(), total) == 0) {
            p->bytes_out[RTC_TRANSPORT_ICE] += total;
        }
    }
    if (p->udp != nullptr && (control || r <= p->share.udp)) {
        if (ravu_p2p_udp_session_send(p->udp, buf.data(), total) == 0) {
            p->bytes_out[RTC_TRANSPORT_UDP] += total;
        }
    }
    if (control) {
        // r = 0 passes any share of 0 or more, so TCP also carries every control datagram.
        r = 0;
    }
    if (p->tcp != nullptr && r <= p->share.tcp) {
        bool send = true;
        // Over the TCP stream, a PUSH goes only if its sequence number is ahead of the last one
        // sent there, so KCP retransmissions are not repeated on it. Other commands, such as ACKs,
        // always go.
        if (cmd == IKCP_CMD_PUSH) {
            const uint32_t sn = ikcp_getsn(data);
            send = !ch->tcp_sent || ikcp_sndiff(sn, ch->tcp_last_sn) > 0;
            if (send) {
                ch->tcp_sent = true;
                ch->tcp_last_sn = sn;
            }
        }
        if (send && ravu_p2p_tcp_session_send(p->tcp, buf.data(), total) == 0) {
            p->bytes_out[RTC_TRANSPORT_TCP] += total;
        }
    }
    // Counted once per datagram, and 0 is returned, even when no transport accepted it.
    ch->socket_send_bytes += total;
    return 0;
}

void rtc_session_input(rtc_p2p_session* p, const uint8_t* data, uint32_t len)
{
    if (len < kMinDatagram) {
        ravu_p2p_log_warn("recv invalid packet, len = %u\n", len);
        return;
    }
    // The conversation is read from the untagged header only to find the channel; nothing reaches
    // KCP before the tag check.
    const uint32_t conv = ikcp_getconv(data);
    rtc_channel* ch = rtc_session_channel(p, conv);
    if (ch == nullptr) {
        ravu_p2p_log_warn("recv invalid kcp packet, channel id = %u(%u)\n", conv, p->s->params.channel_count);
        return;
    }
    // Counts every datagram of a known conversation, including ones whose tag then fails.
    ch->socket_recv_bytes += len;
    // len >= kMinDatagram guarantees the body still holds a full KCP header.
    const uint32_t body = len - RTC_CHANNEL_TAG;
    uint8_t expect[RTC_CHANNEL_TAG];
    if (!p->tag_key.tag(data, body, expect) || !same_tag(expect, data + body)) {
        ravu_p2p_log_warn("invalid md code\n");
        return;
    }
    if (ch->first_data_ms == 0) {
        ch->first_data_ms = ravu_p2p_misc_get_current_time_ms();
        ravu_p2p_log_info("channel %u get first data\n", ch->index);
        // Channel index 0 counts as the command channel for the first-frame trace.
        if (ch->index == 0) {
            rtc_first_frame_step(p->s->handle, "command first datagram");
        }
    }
    ikcp_input(ch->kcp, reinterpret_cast<const char*>(data), static_cast<long>(body),
               static_cast<uint32_t>(ravu_p2p_misc_get_current_time_ms()));
    // Data channels are read by their own readers, who are woken only when KCP has a whole message
    // queued; the control channel is drained here instead.
    if (ch->conv != RTC_CHANNEL_CONTROL_CONV) {
        if (ch->kcp->nrcv_que.load() > 0) {
            rtc_channel_wake_readers(ch);
        }
        return;
    }
    {
        std::array<uint8_t, 2048> inband;
        int n = 0;
        // Each control message, up to 2048 bytes, goes to the in-band handler until the receive
        // call returns 0 or less.
        while ((n = ikcp_recv_mbufwithdata(ch->kcp, reinterpret_cast<char*>(inband.data()),
                                           static_cast<int>(inband.size()))) > 0) {
            ch->read_bytes += static_cast<uint64_t>(n);
            ctx_session_inband_input(p->s, inband.data(), static_cast<uint32_t>(n));
        }
    }
}
