/*
 * Encodes and decodes the little-endian segment header and manages segment records, which live
 * either in their own heap block with the payload behind them or in the head room of an mbuf and
 * are then flagged IKCP_SEG_F_MBUF. seg_delete and seg_data look at that flag to free the right
 * block and find the payload. send_mbuf_segment writes a fresh header into the IKCP_OVERHEAD bytes
 * directly in front of an mbuf's data and hands the whole run to output in one piece.
 */
#include "p2p/kcp/ikcp_internal.h"

#include "p2p/kcp/ikcp_trace.h"
#include "p2p/p2p_assert.h"

#include <cstdlib>
#include <new>

namespace ikcp_detail
{

uint8_t* encode32u(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
    return p + 4;
}

uint8_t* encode16u(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    return p + 2;
}

// Byte 0 is the least significant: the bytes 0x78 0x56 0x34 0x12 decode to 0x12345678.
const uint8_t* decode32u(const uint8_t* p, uint32_t* v)
{
    *v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return p + 4;
}

const uint8_t* decode16u(const uint8_t* p, uint16_t* v)
{
    *v = static_cast<uint16_t>(p[0] | p[1] << 8);
    return p + 2;
}

uint8_t* encode_header(uint8_t* p, const WireHeader& h)
{
    p = encode32u(p, h.conv);
    *p++ = h.cmd;
    *p++ = h.frg;
    p = encode16u(p, h.wnd);
    p = encode32u(p, h.ts);
    p = encode32u(p, h.sn);
    p = encode32u(p, h.una);
    return encode32u(p, h.len);
}

const uint8_t* decode_header(const uint8_t* p, WireHeader* h)
{
    p = decode32u(p, &h->conv);
    h->cmd = *p++;
    h->frg = *p++;
    p = decode16u(p, &h->wnd);
    p = decode32u(p, &h->ts);
    p = decode32u(p, &h->sn);
    p = decode32u(p, &h->una);
    return decode32u(p, &h->len);
}

void* kmalloc(size_t size)
{
    return malloc(size);
}

void kfree(void* ptr)
{
    free(ptr);
}

namespace
{
// The record is value-initialised in place, and its node is linked to itself so that list deletes
// and emptiness checks work before it joins any list.
IKCPSEG* seg_init(void* place)
{
    auto* seg = new (place) IKCPSEG{};
    INIT_LIST_HEAD(&seg->node);
    return seg;
}
} // namespace

IKCPSEG* seg_new_copied(uint32_t len)
{
    void* place = kmalloc(sizeof(IKCPSEG) + len);
    return place != nullptr ? seg_init(place) : nullptr;
}

// Only head room is used. For a record of 72 bytes with 8-byte alignment and gap 24, data at
// 0x1100 puts the record at 0x10A0. Rounding down keeps at least gap free bytes between record and
// data, and the check against head catches a round-down below the buffer.
IKCPSEG* seg_place_in_mbuf(ravu_mbuf* mbuf, uint32_t gap)
{
    const uintptr_t data = reinterpret_cast<uintptr_t>(mbuf->data);
    const uintptr_t head = reinterpret_cast<uintptr_t>(mbuf->head);
    const uintptr_t need = sizeof(IKCPSEG) + gap;
    if (data - head < need) {
        return nullptr;
    }
    const uintptr_t at = (data - need) & ~static_cast<uintptr_t>(alignof(IKCPSEG) - 1);
    if (at < head) {
        return nullptr;
    }
    IKCPSEG* seg = seg_init(reinterpret_cast<void*>(at));
    seg->flags = IKCP_SEG_F_MBUF;
    seg->mbuf = mbuf;
    return seg;
}

// Freeing an mbuf-backed record frees the whole mbuf, payload included.
void seg_delete(IKCPSEG* seg)
{
    if ((seg->flags & IKCP_SEG_F_MBUF) != 0) {
        ravu_mbuf_free(seg->mbuf);
    } else {
        kfree(seg);
    }
}

uint8_t* seg_data(IKCPSEG* seg)
{
    if ((seg->flags & IKCP_SEG_F_MBUF) != 0) {
        return seg->mbuf->data;
    }
    return reinterpret_cast<uint8_t*>(seg + 1);
}

// The relaxed load gives only an estimate for the header. With rcv_wnd 128 and 100 queued this is
// 28, and it is 0 once the queue holds rcv_wnd or more.
uint32_t wnd_unused(const ikcpcb* kcp)
{
    const uint32_t queued = kcp->nrcv_que.load(std::memory_order_relaxed);
    return queued < kcp->rcv_wnd ? kcp->rcv_wnd - queued : 0;
}

int output(ikcpcb* kcp, const void* data, int size)
{
    RAVU_P2P_ASSERT(kcp != nullptr);
    RAVU_P2P_ASSERT(kcp->output != nullptr);
    if (size <= 0) {
        return 0;
    }
    return kcp->output(static_cast<const char*>(data), size, kcp, kcp->user);
}

// The ts, window and una (rcv_nxt) are refreshed on every send, and xmit is counted before output
// whatever output returns.
void send_mbuf_segment(ikcpcb* kcp, IKCPSEG* seg)
{
    seg->ts = kcp->current;
    seg->wnd = static_cast<uint16_t>(wnd_unused(kcp));
    uint8_t* header = seg->mbuf->data - IKCP_OVERHEAD;
    encode_header(header, WireHeader{kcp->conv, seg->cmd, seg->frg, seg->wnd, seg->ts, seg->sn, kcp->rcv_nxt,
                                     seg->len});
    seg->xmit++;
    output(kcp, header, static_cast<int>(IKCP_OVERHEAD + seg->len));
}

} // namespace ikcp_detail
