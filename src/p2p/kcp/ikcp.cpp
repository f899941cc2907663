// Control block, settings, the writers' send calls and the readers' receive
// calls. Input is in ikcp_input.cpp, update and flush in ikcp_flush.cpp.
#include "p2p/kcp/ikcp.h"

#include "p2p/kcp/ikcp_internal.h"
#include "p2p/kcp/kcp_pacing.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"

#include <algorithm>
#include <cstring>

using namespace ikcp_detail;

namespace
{

using Guard = std::lock_guard<std::mutex>;

// Frees every segment on one of the block's lists. Each segment is unlinked before seg_delete, so
// the list stays consistent while its records are released one at a time.
void free_list(LIST_HEAD* head)
{
    while (!ravu_list_empty(head)) {
        IKCPSEG* seg = seg_of(head->next);
        ravu_list_del_init(&seg->node);
        seg_delete(seg);
    }
}

// Unlinks the first segment of the receive queue; the caller holds the mutex.
// A queue that was full tells the peer once it has room again.
IKCPSEG* unlink_first_received(ikcpcb* kcp)
{
    IKCPSEG* seg = seg_of(kcp->rcv_queue.next);
    // The check runs before the count drops. With rcv_wnd 200, a queue of 200 falling to 199 sets
    // ask-tell, so the next flush sends a WINS telling the peer the window has opened.
    if (kcp->nrcv_que.load() >= kcp->rcv_wnd) {
        kcp->probe |= IKCP_ASK_TELL;
    }
    ravu_list_del_init(&seg->node);
    kcp->nrcv_que--;
    // Only the unread rest is subtracted, because each partial read already took its bytes off
    // wait_rcv_bytes.
    kcp->wait_rcv_bytes -= static_cast<int32_t>(seg->len - seg->offset);
    return seg;
}

} // namespace

ikcpcb* ikcp_create(uint32_t conv, void* user, ravu_mbuf_queue* snd_queue, ravu_mbuf_queue* rcv_queue)
{
    // Fields start from the struct initialisers, so the packing buffer below is sized for the
    // default mtu of 1400.
    ikcpcb* kcp = ravu_p2p_new<ikcpcb>();
    if (kcp == nullptr) {
        return nullptr;
    }
    kcp->conv = conv;
    kcp->user = user;
    kcp->snd_mbufq = snd_queue;
    kcp->rcv_mbufq = rcv_queue;
    INIT_LIST_HEAD(&kcp->snd_queue);
    INIT_LIST_HEAD(&kcp->rcv_queue);
    INIT_LIST_HEAD(&kcp->snd_buf);
    INIT_LIST_HEAD(&kcp->rcv_buf);
    kcp->buffer = static_cast<char*>(kmalloc(kcp->mtu + IKCP_OVERHEAD));
    // Either failure frees what was made and returns null, so a caller never gets a half-built
    // block.
    if (kcp->buffer == nullptr || pacing_init(kcp) != 0) {
        ravu_p2p_log_error("kcp %u: cannot allocate the block\n", conv);
        kfree(kcp->buffer);
        ravu_p2p_delete(kcp);
        return nullptr;
    }
    return kcp;
}

void ikcp_release(ikcpcb* kcp)
{
    if (kcp == nullptr) {
        return;
    }
    // All four lists are freed without taking either mutex, so no writer, reader or loop thread
    // may still be using the block.
    free_list(&kcp->snd_buf);
    free_list(&kcp->rcv_buf);
    free_list(&kcp->snd_queue);
    free_list(&kcp->rcv_queue);
    kfree(kcp->buffer);
    kfree(kcp->acklist);
    pacing_fini(kcp);
    ravu_p2p_delete(kcp);
}

void ikcp_setoutput(ikcpcb* kcp, ikcp_output_fn output)
{
    kcp->output = output;
}

void ikcp_setprocesspkt(ikcpcb* kcp, ikcp_process_fn process)
{
    kcp->process = process;
}

int ikcp_send_mbuf(ikcpcb* kcp, ravu_mbuf* mbuf, int length)
{
    if (mbuf == nullptr) {
        return -1;
    }
    // After the null check, the mbuf is either freed or queued on every path. Stream mode refuses
    // here, as does any length above mss (1376 at the default MTU).
    if (kcp == nullptr || kcp->stream != 0 || length < 0 || length > mbuf->len ||
        static_cast<uint32_t>(length) > kcp->mss) {
        ravu_p2p_log_warn("kcp send_mbuf refused: %d bytes\n", length);
        ravu_mbuf_free(mbuf);
        return -1;
    }
    IKCPSEG* seg = seg_place_in_mbuf(mbuf, IKCP_OVERHEAD);
    if (seg == nullptr) {
        ravu_p2p_log_warn("kcp send_mbuf refused: no head room\n");
        ravu_mbuf_free(mbuf);
        return -1;
    }
    // frg 0 makes the mbuf a whole message on its own, never one fragment of a larger one.
    seg->len = static_cast<uint32_t>(length);
    seg->frg = 0;
    // The mutex is taken only after all checks, so a refused call never waits on the loop thread.
    Guard guard(kcp->snd_mutex);
    ravu_list_add_tail(&seg->node, &kcp->snd_queue);
    kcp->nsnd_que++;
    return 0;
}

int ikcp_send(ikcpcb* kcp, const char* buffer, int len)
{
    if (kcp == nullptr || len < 0 || (buffer == nullptr && len > 0)) {
        return -1;
    }
    Guard guard(kcp->snd_mutex);
    if (kcp->stream != 0 && !ravu_list_empty(&kcp->snd_queue)) {
        // Top up the last queued segment before making new ones.
        IKCPSEG* old = seg_of(kcp->snd_queue.prev);
        // Only copied segments are topped up. The old one is replaced by a larger copy: with old
        // len 1000, mss 1376 and a 500-byte write, 376 bytes extend it and 124 go to a new
        // segment.
        if ((old->flags & IKCP_SEG_F_MBUF) == 0 && old->len < kcp->mss) {
            const uint32_t extend = std::min<uint32_t>(static_cast<uint32_t>(len), kcp->mss - old->len);
            IKCPSEG* seg = seg_new_copied(old->len + extend);
            if (seg == nullptr) {
                return -2;
            }
            memcpy(seg_data(seg), seg_data(old), old->len);
            memcpy(seg_data(seg) + old->len, buffer, extend);
            seg->len = old->len + extend;
            // The new segment is linked right after the old one before the old one is unlinked, so
            // it keeps the old one's place in the queue.
            ravu_list_add(&seg->node, &old->node);
            ravu_list_del_init(&old->node);
            seg_delete(old);
            buffer += extend;
            len -= static_cast<int>(extend);
        }
        // A write that the top-up fully absorbed stops here without queuing an empty segment.
        if (len <= 0) {
            return 0;
        }
    }
    // With len 3000 and mss 1376 this gives (3000+1375)/1376 = 3 pieces. A len of 0 still makes
    // one empty segment.
    const uint32_t count =
        len <= static_cast<int>(kcp->mss) ? 1 : (static_cast<uint32_t>(len) + kcp->mss - 1) / kcp->mss;
    // frg is one byte; the 199-piece cap limits a message to 199 × 1376 = 273824 bytes at the
    // default MTU. Nothing is queued on this refusal.
    if (count > IKCP_FRG_MAX) {
        return -2;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = std::min<uint32_t>(static_cast<uint32_t>(len), kcp->mss);
        IKCPSEG* seg = seg_new_copied(size);
        if (seg == nullptr) {
            // A failure here returns -2 with this call's earlier pieces still queued.
            return -2;
        }
        if (buffer != nullptr && size > 0) {
            memcpy(seg_data(seg), buffer, size);
        }
        seg->len = size;
        // frg counts down to 0 on the last piece (2, 1, 0 for three pieces), which is how
        // peeksize_locked finds where a message ends. Stream mode marks every piece 0.
        seg->frg = kcp->stream == 0 ? static_cast<uint8_t>(count - i - 1) : 0;
        ravu_list_add_tail(&seg->node, &kcp->snd_queue);
        kcp->nsnd_que++;
        if (buffer != nullptr) {
            buffer += size;
        }
        len -= static_cast<int>(size);
    }
    return 0;
}

int ikcp_recv_mbufwithdata(ikcpcb* kcp, char* buffer, int length)
{
    // The unlocked count lets an empty queue return without locking. The list is checked again
    // under the lock because the count may change in between.
    if (kcp == nullptr || buffer == nullptr || length <= 0 || kcp->nrcv_que.load() == 0) {
        return 0;
    }
    std::unique_lock<std::mutex> lock(kcp->rcv_mutex);
    if (ravu_list_empty(&kcp->rcv_queue)) {
        return 0;
    }
    IKCPSEG* first = seg_of(kcp->rcv_queue.next);
    const uint32_t avail = first->len - first->offset;
    // With 1000 bytes unread and length 400, 400 are copied and the segment stays with offset 400.
    // When avail fits, the rest of that one segment is returned, even if later segments could fill
    // more.
    if (avail > static_cast<uint32_t>(length)) {
        memcpy(buffer, seg_data(first) + first->offset, static_cast<size_t>(length));
        first->offset += static_cast<uint32_t>(length);
        kcp->wait_rcv_bytes -= length;
        return length;
    }
    IKCPSEG* seg = unlink_first_received(kcp);
    // The lock is released before the copy, because the unlinked segment now belongs to this call
    // alone.
    lock.unlock();
    memcpy(buffer, seg_data(seg) + seg->offset, avail);
    seg_delete(seg);
    return static_cast<int>(avail);
}

namespace
{

// Size of the first whole message; the caller holds the receive mutex.
int peeksize_locked(const ikcpcb* kcp)
{
    if (ravu_list_empty(&kcp->rcv_queue)) {
        return -1;
    }
    IKCPSEG* seg = seg_of(kcp->rcv_queue.next);
    if (seg->frg == 0) {
        return static_cast<int>(seg->len);
    }
    // A first segment with frg 2 needs at least three queued segments; fewer means the message is
    // still incomplete.
    if (kcp->nrcv_que.load() < static_cast<uint32_t>(seg->frg) + 1) {
        return -1;
    }
    int length = 0;
    for (LIST_HEAD* p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
        seg = seg_of(p);
        length += static_cast<int>(seg->len);
        if (seg->frg == 0) {
            break;
        }
    }
    return length;
}

} // namespace

int ikcp_recv(ikcpcb* kcp, char* buffer, int len)
{
    if (kcp == nullptr) {
        return -1;
    }
    Guard guard(kcp->rcv_mutex);
    if (ravu_list_empty(&kcp->rcv_queue)) {
        return -1;
    }
    // A negative len peeks: -5000 means a 5000-byte buffer, and segments are copied but not
    // removed.
    const bool ispeek = len < 0;
    const int peeksize = peeksize_locked(kcp);
    if (peeksize < 0) {
        return -2;
    }
    // A 3000-byte message with len 2048 gives -3. A null buffer also gives -3, but only once a
    // complete message is waiting.
    if (peeksize > (ispeek ? -len : len) || buffer == nullptr) {
        return -3;
    }
    // This is measured before removal, so a queue that drops below rcv_wnd during this call sets
    // ask-tell.
    const bool recover = kcp->nrcv_que.load() >= kcp->rcv_wnd;
    int copied = 0;
    LIST_HEAD* p = kcp->rcv_queue.next;
    while (p != &kcp->rcv_queue) {
        IKCPSEG* seg = seg_of(p);
        // The cursor moves on before the segment can be deleted below.
        p = p->next;
        memcpy(buffer + copied, seg_data(seg), seg->len);
        copied += static_cast<int>(seg->len);
        const uint8_t fragment = seg->frg;
        if (!ispeek) {
            ravu_list_del_init(&seg->node);
            kcp->nrcv_que--;
            kcp->wait_rcv_bytes -= static_cast<int32_t>(seg->len);
            seg_delete(seg);
        }
        if (fragment == 0) {
            break;
        }
    }
    // Input moves every in-order segment to the queue at once, so the
    // event-loop thread's rcv_buf holds nothing ready here.
    if (recover && kcp->nrcv_que.load() < kcp->rcv_wnd) {
        kcp->probe |= IKCP_ASK_TELL;
    }
    return copied;
}

int ikcp_setmtu(ikcpcb* kcp, int mtu)
{
    // Below 50 bytes, or below the 24-byte header, the MTU is refused and nothing changes.
    if (kcp == nullptr || mtu < 50 || mtu < static_cast<int>(IKCP_OVERHEAD)) {
        return -1;
    }
    // The packer fills one datagram at a time, never past the MTU; segments
    // already cut for a larger MTU still fit.
    const size_t room = std::max(static_cast<size_t>(mtu), static_cast<size_t>(kcp->mtu)) + IKCP_OVERHEAD;
    auto* buffer = static_cast<char*>(kmalloc(room));
    if (buffer == nullptr) {
        return -2;
    }
    kfree(kcp->buffer);
    kcp->buffer = buffer;
    kcp->mtu = static_cast<uint32_t>(mtu);
    // An mtu of 1000 gives mss 976, which applies only to segments cut from now on.
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    return 0;
}

int ikcp_interval(ikcpcb* kcp, int interval)
{
    // Values are clamped to 10..5000 ms: 3 becomes 10 and 8000 becomes 5000.
    if (interval > 5000) {
        interval = 5000;
    } else if (interval < 10) {
        interval = 10;
    }
    kcp->interval = static_cast<uint32_t>(interval);
    return 0;
}

int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc)
{
    if (nodelay >= 0) {
        kcp->nodelay = static_cast<uint32_t>(nodelay);
        // Only the RTO floor changes (30 ms instead of 100); rx_rto itself is left as it is. A
        // negative argument leaves its setting untouched.
        kcp->rx_minrto = nodelay != 0 ? IKCP_RTO_NDL : IKCP_RTO_MIN;
    }
    if (interval >= 0) {
        ikcp_interval(kcp, interval);
    }
    if (resend >= 0) {
        kcp->fastresend = resend;
    }
    if (nc >= 0) {
        kcp->nocwnd = nc;
    }
    return 0;
}

int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd)
{
    if (kcp != nullptr) {
        // Non-positive sizes keep the current window; the call returns 0 even for a null block.
        if (sndwnd > 0) {
            kcp->snd_wnd = static_cast<uint32_t>(sndwnd);
        }
        if (rcvwnd > 0) {
            kcp->rcv_wnd = static_cast<uint32_t>(rcvwnd);
        }
    }
    return 0;
}

int ikcp_waitsnd(const ikcpcb* kcp)
{
    // Reads only atomics, so writer threads can poll it. It counts segments both in the window and
    // still queued.
    return static_cast<int>(kcp->nsnd_buf.load() + kcp->nsnd_que.load());
}

int ikcp_waitrcv(const ikcpcb* kcp)
{
    return static_cast<int>(kcp->nrcv_que.load());
}

int ikcp_waitsnd_bytes(const ikcpcb* kcp)
{
    return kcp->wait_snd_bytes.load();
}

int ikcp_waitrcv_bytes(const ikcpcb* kcp)
{
    return kcp->wait_rcv_bytes.load();
}

uint32_t ikcp_getconv(const void* ptr)
{
    uint32_t v = 0;
    // Header layout: conv at byte 0, cmd at byte 4, sn at byte 12.
    decode32u(static_cast<const uint8_t*>(ptr), &v);
    return v;
}

uint32_t ikcp_getcmd(const void* ptr)
{
    return static_cast<const uint8_t*>(ptr)[4];
}

uint32_t ikcp_getsn(const void* ptr)
{
    uint32_t v = 0;
    decode32u(static_cast<const uint8_t*>(ptr) + 12, &v);
    return v;
}

int32_t ikcp_sndiff(uint32_t later, uint32_t earlier)
{
    return timediff(later, earlier);
}
