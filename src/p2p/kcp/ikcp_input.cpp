// Datagram input: cumulative and selective acknowledgements with early resend
// of skipped segments, data segments into mbufs of the receive queue, window
// probes; then one RTT sample and the congestion window's growth.
#include "p2p/kcp/ikcp.h"

#include "p2p/kcp/ikcp_internal.h"
#include "p2p/kcp/ikcp_trace.h"

#include <algorithm>
#include <cstring>

using namespace ikcp_detail;

namespace
{

constexpr int kNoInsertion = -100; // a PUSH that never reached insertion leaves the result alone

// RTT candidates of one datagram, in order of preference.
struct Samples {
    // Each value is set only from the first candidate of its kind in the datagram, and later
    // segments leave a set one alone.
    bool has_una = false;
    int32_t una = 0;
    bool has_ack = false;
    int32_t ack = 0;
    bool has_fallback = false;
    int32_t fallback = 0;
};

// Unlinks and frees an acknowledged segment, lowering wait_snd_bytes by its length and nsnd_buf by
// one. The caller must already hold the next node, because seg is gone afterwards.
void take_from_snd_buf(ikcpcb* kcp, IKCPSEG* seg)
{
    ravu_list_del_init(&seg->node);
    kcp->wait_snd_bytes -= static_cast<int32_t>(seg->len);
    kcp->nsnd_buf--;
    seg_delete(seg);
}

// snd_una becomes the sn at the head of snd_buf, whose walks here assume ascending sn, or snd_nxt
// once nothing is outstanding.
void shrink_buf(ikcpcb* kcp)
{
    kcp->snd_una = ravu_list_empty(&kcp->snd_buf) ? kcp->snd_nxt : seg_of(kcp->snd_buf.next)->sn;
}

// Frees each leading segment whose sn is below una; timediff keeps the test right across wrap, so
// una 3 is past sn 4294967295. The RTT candidate is the age of the oldest freed segment. It is
// taken only when none of the freed segments was sent twice, because then the ACK could answer any
// of the sends.
void parse_una(ikcpcb* kcp, uint32_t una, Samples* s)
{
    bool any = false;
    bool resent = false;
    uint32_t first_ts = 0;
    while (!ravu_list_empty(&kcp->snd_buf)) {
        IKCPSEG* seg = seg_of(kcp->snd_buf.next);
        if (timediff(una, seg->sn) <= 0) {
            break;
        }
        if (!any) {
            first_ts = seg->ts;
            any = true;
        }
        resent = resent || seg->xmit > 1;
        take_from_snd_buf(kcp, seg);
    }
    if (any && !resent && !s->has_una) {
        s->has_una = true;
        s->una = timediff(kcp->current, first_ts);
    }
}

// Segments that a later ACK skipped are resent at once when they went out
// 1, 5, 9 ... times, so one loss costs about an RTT rather than an RTO.
void parse_ack(ikcpcb* kcp, uint32_t sn, Samples* s)
{
    // Only an sn in [snd_una, snd_nxt) can name an outstanding segment, and any other sn changes
    // nothing.
    if (timediff(sn, kcp->snd_una) < 0 || timediff(sn, kcp->snd_nxt) >= 0) {
        return;
    }
    // p moves on before seg can be freed. The walk ends at the match or at the first segment past
    // sn, so every segment it passes was skipped by this ACK.
    for (LIST_HEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf;) {
        IKCPSEG* seg = seg_of(p);
        p = p->next;
        if (seg->sn == sn) {
            // A segment sent once gives an RTT that belongs to one send.
            if (seg->xmit == 1 && !s->has_ack) {
                s->has_ack = true;
                s->ack = timediff(kcp->current, seg->ts);
            }
            take_from_snd_buf(kcp, seg);
            break;
        }
        if (timediff(sn, seg->sn) < 0) {
            break;
        }
        // Only buffer-backed segments are resent here, with the header written in place. The next
        // timed resend then waits one smoothed RTT from now.
        if ((seg->flags & IKCP_SEG_F_MBUF) != 0 && (seg->xmit & 3u) == 1) {
            send_mbuf_segment(kcp, seg);
            seg->resendts = kcp->current + static_cast<uint32_t>(kcp->rx_srtt);
            kcp->early_xmit++;
            ikcp_trace_row(kcp->conv, IKCP_TRACE_PKT_SEND, static_cast<int>(seg->sn), 0, 1);
        }
    }
}

// Gives each outstanding segment below sn one more skip. It is called once per datagram with its
// highest ACKed sn, so outstanding 5 and 6 with maxack 7 each gain one.
void parse_fastack(ikcpcb* kcp, uint32_t sn)
{
    if (timediff(sn, kcp->snd_una) < 0 || timediff(sn, kcp->snd_nxt) >= 0) {
        return;
    }
    for (LIST_HEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        IKCPSEG* seg = seg_of(p);
        if (timediff(sn, seg->sn) < 0) {
            break;
        }
        if (sn != seg->sn) {
            seg->fastack++;
        }
    }
}

// The first sample of 100 sets srtt 100 and rttval 200. A next sample of 60 gives delta −40 and m
// = 40 − 50 = −10, so rttval becomes 190 and srtt (−40 + 800) / 8 = 95. A falling RTT that raises
// rttval raises it by only an eighth.
void update_ack(ikcpcb* kcp, int32_t rtt)
{
    if (kcp->rx_srtt == 0) {
        kcp->rx_srtt = rtt;
        kcp->rx_rttval = 2 * rtt;
    } else {
        const int32_t delta = rtt - kcp->rx_srtt;
        int32_t m = 0;
        if (delta < 0) {
            m = -delta - kcp->rx_rttval / 4;
            if (m > 0) {
                m /= 8;
            }
        } else {
            m = delta - kcp->rx_rttval / 4;
        }
        kcp->rx_rttval += m;
        kcp->rx_srtt = (delta + 8 * kcp->rx_srtt) / 8;
        if (kcp->rx_srtt < 1) {
            kcp->rx_srtt = 1;
        }
    }
    // With srtt 100 and rttval 200 this is 300 unless interval is larger, and the result is held
    // between rx_minrto and IKCP_RTO_MAX.
    const int32_t rto = kcp->rx_srtt + std::max(static_cast<int32_t>(kcp->interval), kcp->rx_rttval);
    kcp->rx_rto = std::clamp(rto, kcp->rx_minrto, static_cast<int32_t>(IKCP_RTO_MAX));
}

// Grows the capacity to the smallest power of two from 8 that holds need, so need 9 gives 16, and
// keeps the ackcount entries. On a failed allocation the old list is kept and the caller drops the
// ACK.
bool grow_acklist(ikcpcb* kcp, uint32_t need)
{
    if (need <= kcp->ackblock) {
        return true;
    }
    uint32_t block = 8;
    while (block < need) {
        block <<= 1;
    }
    auto* list = static_cast<IKCPACK*>(kmalloc(block * sizeof(IKCPACK)));
    if (list == nullptr) {
        return false;
    }
    if (kcp->acklist != nullptr) {
        memcpy(list, kcp->acklist, kcp->ackcount * sizeof(IKCPACK));
        kfree(kcp->acklist);
    }
    kcp->acklist = list;
    kcp->ackblock = block;
    return true;
}

// An sn already delivered is answered by one delayed cumulative "pure ACK";
// anything else joins the list of selective ACKs.
void ack_push(ikcpcb* kcp, uint32_t sn, uint32_t ts)
{
    // While a pure ACK is pending, only the first of these keeps its time and ts; later ones are
    // answered by the same pure ACK.
    if (timediff(sn, kcp->rcv_nxt) < 0) {
        if (kcp->pure_ack_pending == 0) {
            kcp->pure_ack_pending = 1;
            kcp->pure_ack_time = kcp->current;
            kcp->pure_ack_ts = ts;
        }
        return; // a list entry below rcv_nxt would be left out at flush anyway
    }
    if (!grow_acklist(kcp, kcp->ackcount + 1)) {
        return;
    }
    // ack_oldest marks when the first entry of a fresh list arrived.
    if (kcp->ackcount == 0) {
        kcp->ack_oldest = kcp->current;
    }
    kcp->acklist[kcp->ackcount++] = IKCPACK{sn, ts};
}

// A process callback may write a transformed payload straight into the segment. A result r in [0,
// len] becomes the new length and trims the mbuf by the difference, so len 1000 and r 800 trim
// 200. Any other result falls back to a plain copy.
void store_payload(ikcpcb* kcp, IKCPSEG* seg, const uint8_t* payload)
{
    const uint32_t len = seg->len;
    auto* dst = reinterpret_cast<char*>(seg_data(seg));
    if (kcp->process != nullptr) {
        const int r =
            kcp->process(kcp->user, static_cast<int>(len), reinterpret_cast<const char*>(payload), dst);
        if (r >= 0 && static_cast<uint32_t>(r) <= len) {
            seg->len = static_cast<uint32_t>(r);
            ravu_mbuf_trim(seg->mbuf, static_cast<int32_t>(len - seg->len));
            return;
        }
    }
    memcpy(dst, payload, len);
}

// Moves every in-order segment to the readers' queue (no window limit here:
// the receive queue's byte budget bounds what is held).
int deliver_in_order(ikcpcb* kcp)
{
    // Readers take segments from rcv_queue under this mutex, so the moves and the counts of
    // nrcv_que and wait_rcv_bytes are made under it too.
    std::lock_guard<std::mutex> guard(kcp->rcv_mutex);
    const uint32_t before = kcp->nrcv_que.load();
    while (!ravu_list_empty(&kcp->rcv_buf)) {
        IKCPSEG* seg = seg_of(kcp->rcv_buf.next);
        // The first gap stops delivery. With rcv_nxt 10 and segments 10, 11 and 13 buffered, 10
        // and 11 move and rcv_nxt ends at 12.
        if (seg->sn != kcp->rcv_nxt) {
            break;
        }
        ravu_list_del_init(&seg->node);
        kcp->nrcv_buf--;
        ravu_list_add_tail(&seg->node, &kcp->rcv_queue);
        kcp->nrcv_que++;
        kcp->wait_rcv_bytes += static_cast<int32_t>(seg->len);
        kcp->rcv_nxt++;
    }
    // The result is 1 when the queue was empty before or gained segments, else 0.
    return before == 0 || kcp->nrcv_que.load() > before ? 1 : 0;
}

// With rcv_nxt 100 and rcv_wnd 32, sn 131 fits and sn 132 is beyond.
bool beyond_window(const ikcpcb* kcp, uint32_t sn)
{
    return timediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0;
}

int parse_data(ikcpcb* kcp, IKCPSEG* seg, const uint8_t* payload)
{
    const uint32_t sn = seg->sn;
    if (beyond_window(kcp, sn) || timediff(sn, kcp->rcv_nxt) < 0) {
        seg_delete(seg);
        return -1;
    }
    // The walk goes back from the newest segment. p ends at the segment to insert after, or at the
    // head when sn is below all of them, which keeps rcv_buf in ascending sn.
    LIST_HEAD* p = kcp->rcv_buf.prev;
    bool repeat = false;
    for (; p != &kcp->rcv_buf; p = p->prev) {
        IKCPSEG* other = seg_of(p);
        if (other->sn == sn) {
            repeat = true;
            break;
        }
        if (timediff(sn, other->sn) > 0) {
            break;
        }
    }
    // A duplicate is still acknowledged, then dropped.
    if (repeat) {
        ack_push(kcp, sn, seg->ts);
        ikcp_trace_row(kcp->conv, IKCP_TRACE_INVXMIT, static_cast<int>(sn), 0, 1);
        seg_delete(seg);
        return 0;
    }
    store_payload(kcp, seg, payload);
    ravu_list_add(&seg->node, p);
    kcp->nrcv_buf++;
    ikcp_trace_row(kcp->conv, IKCP_TRACE_PKT_RECV, static_cast<int>(sn), 0);
    const uint32_t ts = seg->ts; // seg may be read and freed by a reader from here on
    const int result = deliver_in_order(kcp);
    // When sn has just been delivered it is below rcv_nxt now, so it gets the pure cumulative ACK.
    // An out-of-order sn joins the selective list instead.
    ack_push(kcp, sn, ts);
    return result;
}

int handle_push(ikcpcb* kcp, const WireHeader& h, const uint8_t* payload)
{
    if (beyond_window(kcp, h.sn)) {
        // Not acknowledged: the sender must keep it and send it again later.
        ikcp_trace_row(kcp->conv, IKCP_TRACE_INVXMIT, static_cast<int>(h.sn), 0, 10);
        return kNoInsertion;
    }
    // An sn that was already delivered is acknowledged again but not stored.
    if (timediff(h.sn, kcp->rcv_nxt) < 0) {
        ack_push(kcp, h.sn, h.ts);
        ikcp_trace_row(kcp->conv, IKCP_TRACE_INVXMIT, static_cast<int>(h.sn), 1, 0);
        return kNoInsertion;
    }
    // The mbuf is sized for the record and the payload, and the record is laid in its head room
    // with no gap.
    constexpr auto record = static_cast<int32_t>(sizeof(IKCPSEG));
    ravu_mbuf* mbuf = ravu_mbuf_alloc(kcp->rcv_mbufq, record + static_cast<int32_t>(h.len), record);
    IKCPSEG* seg = mbuf != nullptr ? seg_place_in_mbuf(mbuf, 0) : nullptr;
    if (seg == nullptr) {
        ravu_mbuf_free(mbuf);
        return -1;
    }
    seg->cmd = h.cmd;
    seg->frg = h.frg;
    seg->wnd = h.wnd;
    seg->ts = h.ts;
    seg->sn = h.sn;
    seg->len = h.len;
    // From here parse_data owns seg and either inserts it or frees it.
    return parse_data(kcp, seg, payload);
}

} // namespace

int ikcp_input(ikcpcb* kcp, const char* data, long size, uint32_t current)
{
    // A datagram shorter than one header is refused before the clock is set.
    if (kcp == nullptr || data == nullptr || size < static_cast<long>(IKCP_OVERHEAD)) {
        return -1;
    }
    kcp->current = current;
    const uint32_t una_on_entry = kcp->snd_una;
    const uint32_t nsnd_before = kcp->nsnd_buf.load();
    Samples samples;
    bool has_maxack = false;
    uint32_t maxack = 0;
    int result = -1;
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    long remain = size;
    // Each header is followed by h.len payload bytes. Parsing goes on while a whole header
    // remains, and a shorter tail is ignored.
    while (remain >= static_cast<long>(IKCP_OVERHEAD)) {
        WireHeader h{};
        p = decode_header(p, &h);
        remain -= IKCP_OVERHEAD;
        // The error codes are −1 for a foreign conv, −2 for a payload past the end and −3 for an
        // unknown cmd. They return at once, so the segments before stay applied and neither the
        // RTT nor the window is updated.
        if (h.conv != kcp->conv) {
            return -1;
        }
        if (static_cast<uint64_t>(h.len) > static_cast<uint64_t>(remain)) {
            return -2;
        }
        if (h.cmd < IKCP_CMD_PUSH || h.cmd > IKCP_CMD_WINS) {
            return -3;
        }
        // Every segment carries the peer's window, so the last segment's value is the one that
        // stands.
        kcp->rmt_wnd = h.wnd;
        // A una beyond what was sent would count unsent and unreceived data
        // delivered: ignored, the rest of the segment still taken.
        if (timediff(h.una, kcp->snd_nxt) <= 0) {
            parse_una(kcp, h.una, &samples);
            shrink_buf(kcp);
        }
        if (h.cmd == IKCP_CMD_ACK) {
            ikcp_trace_row(kcp->conv, IKCP_TRACE_ACK_RECV, static_cast<int>(h.una));
            // An ACK whose sn is not the one just below una is selective, and its echoed ts
            // becomes the last-choice RTT sample.
            if (h.sn + 1 != h.una) {
                ikcp_trace_row(kcp->conv, IKCP_TRACE_ACK_RECV, ikcp_trace_neg_sn(h.sn));
                if (!samples.has_fallback) {
                    samples.has_fallback = true;
                    samples.fallback = timediff(current, h.ts);
                }
            }
            parse_ack(kcp, h.sn, &samples);
            shrink_buf(kcp);
            // The highest ACKed sn, compared across wrap, drives one fastack pass after the loop.
            if (!has_maxack || timediff(h.sn, maxack) > 0) {
                has_maxack = true;
                maxack = h.sn;
            }
        } else if (h.cmd == IKCP_CMD_PUSH) {
            // result keeps the value of the last PUSH that reached insertion, and stays −1 when
            // none did.
            const int r = handle_push(kcp, h, p);
            if (r != kNoInsertion) {
                result = r;
            }
        } else if (h.cmd == IKCP_CMD_WASK) {
            kcp->probe |= IKCP_ASK_TELL;
        }
        p += h.len;
        remain -= static_cast<long>(h.len);
    }

    // The estimator runs only when snd_una was above 10 on entry. It prefers the una sample, then
    // the ACK sample, then the fallback, and skips a negative age.
    if (una_on_entry > 10) {
        const Samples& s = samples;
        const bool has = s.has_una || s.has_ack || s.has_fallback;
        const int32_t rtt = s.has_una ? s.una : (s.has_ack ? s.ack : s.fallback);
        if (has && rtt >= 0) {
            update_ack(kcp, rtt);
        }
    }
    if (has_maxack) {
        parse_fastack(kcp, maxack);
    }
    // The window grows once for each segment freed by this datagram, and stops growing once it
    // reaches the peer's window.
    const uint32_t freed = nsnd_before - kcp->nsnd_buf.load();
    for (uint32_t i = 0; i < freed && kcp->cwnd < kcp->rmt_wnd; ++i) {
        const uint32_t mss = kcp->mss;
        if (kcp->cwnd < kcp->ssthresh) {
            kcp->cwnd++;
            kcp->incr += mss;
        } else {
            kcp->incr = std::max(kcp->incr, mss);
            kcp->incr += mss / 4 + (mss * mss) / kcp->incr;
            // With mss 1000, cwnd 10 and incr 10000, a step adds 250 + 100 for an incr of 10350,
            // and cwnd rises to 11 only when incr reaches 11000.
            if ((kcp->cwnd + 1) * mss <= kcp->incr) {
                kcp->cwnd++;
            }
        }
        // incr is reset to match the capped window, so growth goes on from rmt_wnd full segments.
        if (kcp->cwnd > kcp->rmt_wnd) {
            kcp->cwnd = kcp->rmt_wnd;
            kcp->incr = kcp->rmt_wnd * mss;
        }
    }
    return result;
}
