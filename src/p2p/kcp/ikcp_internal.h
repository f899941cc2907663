// Helpers shared by the KCP sources: wire encoding, segment records, output
// and the block's optional log.
#pragma once

#include "p2p/kcp/ikcp.h"

#include <cstdint>

namespace ikcp_detail
{

inline int32_t timediff(uint32_t later, uint32_t earlier)
{
    return static_cast<int32_t>(later - earlier);
}

inline IKCPSEG* seg_of(LIST_HEAD* node)
{
    return reinterpret_cast<IKCPSEG*>(node); // node is the record's first member
}

// Little-endian wire fields.
uint8_t* encode32u(uint8_t* p, uint32_t v);
uint8_t* encode16u(uint8_t* p, uint16_t v);
const uint8_t* decode32u(const uint8_t* p, uint32_t* v);
const uint8_t* decode16u(const uint8_t* p, uint16_t* v);

struct WireHeader {
    uint32_t conv;
    uint8_t cmd;
    uint8_t frg;
    uint16_t wnd;
    uint32_t ts;
    uint32_t sn;
    uint32_t una;
    uint32_t len;
};
uint8_t* encode_header(uint8_t* p, const WireHeader& h);
const uint8_t* decode_header(const uint8_t* p, WireHeader* h);

void* kmalloc(size_t size);
void kfree(void* ptr);

// A record with its payload behind it, from the allocation hooks.
IKCPSEG* seg_new_copied(uint32_t len);
// Lays a record out in the head room of mbuf, gap bytes before its data; null
// when the head room is too small.
IKCPSEG* seg_place_in_mbuf(ravu_mbuf* mbuf, uint32_t gap);
void seg_delete(IKCPSEG* seg);
uint8_t* seg_data(IKCPSEG* seg);

uint32_t wnd_unused(const ikcpcb* kcp);
// Hands one datagram to the output callback; nothing for length 0.
int output(ikcpcb* kcp, const void* data, int size);
// Sends a buffer-backed segment alone, its header written in place.
void send_mbuf_segment(ikcpcb* kcp, IKCPSEG* seg);

} // namespace ikcp_detail
