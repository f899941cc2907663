/*
 * Collects TCP stream bytes in a fixed buffer and hands out whole TLV frames from its front, one
 * at a time, by a peek followed by a pop.
 */
#include "p2p/relay/relay_tcp_reasm.h"

#include "p2p/relay/root_tlv.h"

#include <algorithm>
#include <cstring>

uint32_t relay_tcp_reasm_push(relay_tcp_reasm* r, const uint8_t* data, uint32_t size)
{
    // Takes only what fits; the caller must pop frames and then push the remaining bytes again.
    const uint32_t take = std::min(size, RELAY_TCP_REASM_SIZE - r->fill);
    memcpy(r->buffer + r->fill, data, take);
    r->fill += take;
    return take;
}

int relay_tcp_reasm_next(const relay_tcp_reasm* r, const uint8_t** frame, uint32_t* size)
{
    if (r->fill < ROOT_TLV_HEADER_SIZE) {
        return 0;
    }
    uint16_t type = 0;
    uint16_t length = 0;
    root_tlv_decode_tl(r->buffer, r->fill, &type, &length);
    const uint32_t whole = ROOT_TLV_HEADER_SIZE + length;
    // A frame that could never fit is an error rather than a wait, because the buffer would fill
    // without ever completing it.
    if (whole > RELAY_TCP_REASM_SIZE) {
        return -1;
    }
    if (r->fill < whole) {
        return 0;
    }
    *frame = r->buffer;
    *size = whole;
    return 1;
}

void relay_tcp_reasm_pop(relay_tcp_reasm* r, uint32_t size)
{
    // Clamped so an oversized pop only empties the buffer.
    size = std::min(size, r->fill);
    memmove(r->buffer, r->buffer + size, r->fill - size);
    r->fill -= size;
}
