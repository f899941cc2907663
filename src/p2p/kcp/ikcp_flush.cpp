// Update and flush: delayed ACKs, the pure ACK, window probes, the move of
// queued segments into the send window, and (re)transmission of at most
// IKCP_FLUSH_DATAGRAMS_MAX datagrams per flush.
#include "p2p/kcp/ikcp.h"

#include "p2p/kcp/ikcp_internal.h"
#include "p2p/kcp/ikcp_trace.h"

#include <algorithm>
#include <cstring>

using namespace ikcp_detail;

namespace
{

// The shared buffer that packs small segments into datagrams.
class Packer
{
public:
    // Writes start at the beginning of kcp->buffer. ikcp_flush builds a fresh packer on each call,
    // so nothing packed carries over between flushes.
    explicit Packer(ikcpcb* kcp) : kcp_(kcp), at_(reinterpret_cast<uint8_t*>(kcp->buffer)) {}

    // Sends what is packed; returns 1 when a datagram went out.
    int flush()
    {
        const auto size = static_cast<int>(at_ - base());
        if (size == 0) {
            return 0;
        }
        output(kcp_, base(), size);
        at_ = base();
        return 1;
    }

    // Makes room for need more bytes within the MTU; 1 when that sent a datagram.
    int reserve(uint32_t need)
    {
        // With mtu 1400 and 1380 bytes packed, a 24-byte need makes 1404, so the packed bytes are
        // sent first.
        return static_cast<uint32_t>(at_ - base()) + need > kcp_->mtu ? flush() : 0;
    }

    // put never checks room; every caller reserves first.
    void put(const WireHeader& h, const uint8_t* payload = nullptr)
    {
        at_ = encode_header(at_, h);
        if (h.len > 0 && payload != nullptr) {
            memcpy(at_, payload, h.len);
            at_ += h.len;
        }
    }

private:
    uint8_t* base() const { return reinterpret_cast<uint8_t*>(kcp_->buffer); }
    ikcpcb* kcp_;
    uint8_t* at_;
};

WireHeader control_header(const ikcpcb* kcp, uint8_t cmd)
{
    // Control headers carry no ts, sn or payload. una is rcv_nxt, and wnd advertises the free
    // receive window.
    return WireHeader{kcp->conv, cmd, 0, static_cast<uint16_t>(wnd_unused(kcp)), 0, 0, kcp->rcv_nxt, 0};
}

void flush_acks(ikcpcb* kcp, Packer& packer)
{
    // ACKs wait until the oldest is more than 100 ms old: with ack_oldest 1000 they leave at
    // current 1101, not at 1100. Then all of them leave together.
    if (kcp->ackcount == 0 ||
        timediff(kcp->current, kcp->ack_oldest) <= static_cast<int32_t>(IKCP_ACK_DELAY)) {
        return;
    }
    bool any = false;
    WireHeader h = control_header(kcp, IKCP_CMD_ACK);
    for (uint32_t i = 0; i < kcp->ackcount; ++i) {
        const IKCPACK& ack = kcp->acklist[i];
        // Segments below rcv_nxt are already acknowledged by the una field that every header
        // carries.
        if (timediff(ack.sn, kcp->rcv_nxt) < 0) {
            continue; // covered by una now
        }
        packer.reserve(IKCP_OVERHEAD);
        h.sn = ack.sn;
        h.ts = ack.ts;
        packer.put(h);
        any = true;
        ikcp_trace_row(kcp->conv, IKCP_TRACE_ACK_SEND, ikcp_trace_neg_sn(ack.sn));
    }
    // The list is emptied, including the skipped entries.
    kcp->ackcount = 0;
    if (any) {
        // A sent ACK carries una, which makes the pending pure ACK redundant.
        kcp->pure_ack_pending = 0;
    }
}

void flush_pure_ack(ikcpcb* kcp, Packer& packer)
{
    if (kcp->pure_ack_pending == 0 ||
        timediff(kcp->current, kcp->pure_ack_time) <= static_cast<int32_t>(IKCP_ACK_DELAY)) {
        return;
    }
    packer.flush(); // the pure ACK goes alone
    WireHeader h = control_header(kcp, IKCP_CMD_ACK);
    // The sn is the last in-order sequence number, and the ts is taken from pure_ack_ts.
    h.sn = kcp->rcv_nxt - 1;
    h.ts = kcp->pure_ack_ts;
    packer.put(h);
    packer.flush();
    kcp->pure_ack_pending = 0;
    ikcp_trace_row(kcp->conv, IKCP_TRACE_ACK_SEND, static_cast<int>(kcp->rcv_nxt));
}

void flush_probes(ikcpcb* kcp, Packer& packer)
{
    if (kcp->rmt_wnd == 0) {
        // A zero remote window schedules the first WASK 500 ms later. Each later probe grows the
        // wait by half (750, 1125, 1687), capped at 2000.
        if (kcp->probe_wait == 0) {
            kcp->probe_wait = IKCP_PROBE_INIT;
            kcp->ts_probe = kcp->current + kcp->probe_wait;
        } else if (timediff(kcp->current, kcp->ts_probe) >= 0) {
            if (kcp->probe_wait < IKCP_PROBE_INIT) {
                kcp->probe_wait = IKCP_PROBE_INIT;
            }
            kcp->probe_wait += kcp->probe_wait / 2;
            kcp->probe_wait = std::min<uint32_t>(kcp->probe_wait, IKCP_PROBE_LIMIT);
            kcp->ts_probe = kcp->current + kcp->probe_wait;
            kcp->probe |= IKCP_ASK_SEND;
        }
    } else {
        kcp->ts_probe = 0;
        kcp->probe_wait = 0;
    }
    // exchange takes and clears the flags in one step, so an ask-tell that a reader sets meanwhile
    // goes out now or stays for the next flush.
    const uint32_t probe = kcp->probe.exchange(0);
    if ((probe & IKCP_ASK_SEND) != 0) {
        packer.reserve(IKCP_OVERHEAD);
        packer.put(control_header(kcp, IKCP_CMD_WASK));
    }
    if ((probe & IKCP_ASK_TELL) != 0) {
        packer.reserve(IKCP_OVERHEAD);
        packer.put(control_header(kcp, IKCP_CMD_WINS));
    }
}

uint32_t send_window(const ikcpcb* kcp)
{
    // With snd_wnd 200, rmt_wnd 50 and cwnd 10, the window is 10. With nocwnd set it is 50.
    uint32_t window = std::min(kcp->snd_wnd, kcp->rmt_wnd);
    if (kcp->nocwnd == 0) {
        window = std::min(kcp->cwnd, window);
    }
    return window;
}

void move_into_window(ikcpcb* kcp, uint32_t window)
{
    // Writers append to snd_queue from other threads, hence the mutex.
    std::lock_guard<std::mutex> guard(kcp->snd_mutex);
    // With una 100, nxt 105 and window 10, five segments move, taking sn 105..109.
    while (timediff(kcp->snd_nxt, kcp->snd_una + window) < 0 && !ravu_list_empty(&kcp->snd_queue)) {
        IKCPSEG* seg = seg_of(kcp->snd_queue.next);
        ravu_list_del_init(&seg->node);
        ravu_list_add_tail(&seg->node, &kcp->snd_buf);
        kcp->nsnd_que--;
        seg->cmd = IKCP_CMD_PUSH;
        seg->wnd = static_cast<uint16_t>(wnd_unused(kcp));
        seg->ts = kcp->current;
        seg->sn = kcp->snd_nxt++;
        // Setting xmit to 0 makes flush_data treat the segment as a first send and set its real
        // resend time.
        seg->resendts = kcp->current;
        seg->rto = static_cast<uint32_t>(kcp->rx_rto);
        seg->fastack = 0;
        seg->xmit = 0;
        kcp->wait_snd_bytes += static_cast<int32_t>(seg->len);
        kcp->nsnd_buf++;
    }
}

enum class Why { first, timeout, fast };

// Sends one segment; returns the data datagrams that went out.
int transmit(ikcpcb* kcp, Packer& packer, IKCPSEG* seg, Why why)
{
    if ((seg->flags & IKCP_SEG_F_MBUF) != 0) {
        // Buffer-backed segments bypass the packer and always count as one datagram.
        packer.flush(); // earlier control segments go first
        send_mbuf_segment(kcp, seg);
        ikcp_trace_row(kcp->conv, IKCP_TRACE_PKT_SEND, static_cast<int>(seg->sn), why == Why::first ? 0 : 1,
                       0);
        return 1;
    }
    seg->ts = kcp->current;
    seg->wnd = static_cast<uint16_t>(wnd_unused(kcp));
    // This reports a datagram only when reserve had to send earlier packed bytes; this segment
    // leaves with a later flush.
    const int sent = packer.reserve(IKCP_OVERHEAD + seg->len);
    packer.put(WireHeader{kcp->conv, seg->cmd, seg->frg, seg->wnd, seg->ts, seg->sn, kcp->rcv_nxt, seg->len},
               seg_data(seg));
    seg->xmit++;
    // With dead_link 20, the twentieth transmission of one segment marks the link dead.
    if (seg->xmit >= kcp->dead_link) {
        kcp->state = -1;
    }
    return sent;
}

struct SendOutcome {
    bool any = false;
    bool fast = false;
    bool lost = false;
};

SendOutcome flush_data(ikcpcb* kcp, Packer& packer)
{
    SendOutcome out;
    const uint32_t current = kcp->current;
    // A fastresend of 0 or less sets the threshold so high that fast resend is effectively off.
    const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xFFFFFFFFu;
    // With rx_rto 200 and nodelay off, the first resend is due at current+300; with nodelay it is
    // due at current+200.
    const uint32_t rtomin = kcp->nodelay == 0 ? static_cast<uint32_t>(kcp->rx_rto >> 1) : 0;
    int datagrams = 0;
    for (LIST_HEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        IKCPSEG* seg = seg_of(p);
        Why why = Why::first;
        if (seg->xmit == 0) {
            seg->rto = static_cast<uint32_t>(kcp->rx_rto);
            seg->resendts = current + seg->rto + rtomin;
        } else if (timediff(current, seg->resendts) >= 0) {
            why = Why::timeout;
            seg->rto = static_cast<uint32_t>(kcp->rx_rto);
            seg->resendts = current + seg->rto; // no back-off
            kcp->xmit++;
            out.lost = true;
        } else if (seg->fastack >= resent) {
            why = Why::fast;
            seg->fastack = 0;
            seg->resendts = current + seg->rto;
            kcp->fast_xmit++;
            out.fast = true;
        } else {
            continue;
        }
        const int sent = transmit(kcp, packer, seg, why);
        // A copied segment counts as sent even while still packed, because ikcp_flush sends the
        // packer afterwards.
        out.any = out.any || sent > 0 || (seg->flags & IKCP_SEG_F_MBUF) == 0;
        datagrams += sent;
        // Once 31 datagrams have gone out, the remaining segments wait untouched for a later
        // flush.
        if (datagrams >= static_cast<int>(IKCP_FLUSH_DATAGRAMS_MAX)) {
            break;
        }
    }
    return out;
}

void react_to_losses(ikcpcb* kcp, const SendOutcome& out, uint32_t window)
{
    // The window is cut once per flight. With una 100, nxt 140 and fastresend 2: ssthresh 28, cwnd
    // 30, recover 140. No further cut happens until una reaches 140.
    if (out.fast && timediff(kcp->snd_una, kcp->recover) >= 0) {
        const uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
        kcp->ssthresh = std::max<uint32_t>(IKCP_THRESH_MIN, inflight * 7 / 10);
        kcp->cwnd = kcp->ssthresh + static_cast<uint32_t>(std::max(kcp->fastresend, 0));
        kcp->incr = kcp->cwnd * kcp->mss;
        kcp->recover = kcp->snd_nxt;
    }
    if (out.lost) {
        // A timeout with window 10 gives ssthresh 5 and cwnd 1.
        kcp->ssthresh = std::max<uint32_t>(IKCP_THRESH_MIN, window / 2);
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
    if (kcp->cwnd < 1) {
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
}

} // namespace

void ikcp_flush(ikcpcb* kcp)
{
    // updated is set by ikcp_update, so flushing needs at least one update first.
    if (kcp == nullptr || kcp->updated == 0) {
        return;
    }
    Packer packer(kcp);
    // Control headers are packed before data, so they reach the wire first.
    flush_acks(kcp, packer);
    flush_pure_ack(kcp, packer);
    flush_probes(kcp, packer);
    const uint32_t window = send_window(kcp);
    move_into_window(kcp, window);
    const SendOutcome out = flush_data(kcp, packer);
    if (out.any) {
        kcp->pure_ack_pending = 0; // every data datagram carries una
    }
    packer.flush();
    react_to_losses(kcp, out, window);
}

void ikcp_update(ikcpcb* kcp, uint32_t current)
{
    if (kcp == nullptr) {
        return;
    }
    kcp->current = current;
    if (kcp->updated == 0) {
        kcp->updated = 1;
        kcp->ts_flush = current;
    }
    int32_t slap = timediff(current, kcp->ts_flush);
    // A jump of 10 s or more either way restarts the grid at current.
    if (slap >= 10000 || slap < -10000) {
        kcp->ts_flush = current;
        slap = 0;
    }
    if (slap >= 0) {
        // With interval 100, ts_flush 1000 and current 1250, the step to 1100 is still behind, so
        // ts_flush jumps to 1350.
        kcp->ts_flush += kcp->interval;
        if (timediff(current, kcp->ts_flush) >= 0) {
            kcp->ts_flush = current + kcp->interval;
        }
        ikcp_flush(kcp);
    }
}

namespace
{

// The first time on the update grid (ts_flush + k x interval) not before at.
uint32_t on_grid(const ikcpcb* kcp, uint32_t current, uint32_t at)
{
    const uint32_t ts_flush = kcp->ts_flush;
    const int32_t stale = timediff(current, ts_flush);
    if (stale >= 10000 || stale < -10000) {
        return at; // an update starts a grid that far off afresh
    }
    if (timediff(at, ts_flush) <= 0) {
        return ts_flush;
    }
    // With ts_flush 1000, interval 100 and at 1150: steps = (150+99)/100 = 2, giving 1200.
    const uint32_t steps =
        (static_cast<uint32_t>(timediff(at, ts_flush)) + kcp->interval - 1) / kcp->interval;
    return ts_flush + steps * kcp->interval;
}

} // namespace

int ikcp_next_due(const ikcpcb* kcp, uint32_t current, uint32_t* due)
{
    // Before the first update, an update is due at once so it can start the grid.
    if (kcp->updated == 0) {
        *due = current;
        return 1;
    }
    bool any = false;
    uint32_t at = 0;
    const auto take = [&any, &at](uint32_t t) {
        if (!any || timediff(t, at) < 0) {
            at = t;
        }
        any = true;
    };
    if (kcp->probe.load() != 0) {
        take(current);
    }
    if (kcp->ackcount > 0) {
        // The +1 matches flush_acks, which needs more than 100 ms to have passed.
        take(kcp->ack_oldest + IKCP_ACK_DELAY + 1);
    }
    if (kcp->pure_ack_pending != 0) {
        take(kcp->pure_ack_time + IKCP_ACK_DELAY + 1);
    }
    if (kcp->rmt_wnd == 0) {
        // A probe_wait of 0 is due now, so that the flush can start the probe timer.
        take(kcp->probe_wait == 0 ? current : kcp->ts_probe);
    }
    if (kcp->nsnd_que.load() > 0 && timediff(kcp->snd_nxt, kcp->snd_una + send_window(kcp)) < 0) {
        take(current);
    }
    const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xFFFFFFFFu;
    for (const LIST_HEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        // The cast works because node is the first field of IKCPSEG.
        const auto* seg = reinterpret_cast<const IKCPSEG*>(p);
        // Unsent and fast-acked segments are due now; the others are due at resendts.
        take(seg->xmit == 0 || seg->fastack >= resent ? current : seg->resendts);
    }
    if (!any) {
        return 0;
    }
    *due = on_grid(kcp, current, at);
    return 1;
}
