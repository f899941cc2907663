// Trace files of the block with conversation id IKCP_TRACE_CONV: one row per
// event, flushed at once, for offline study of a link. Process-wide handles.
#pragma once

#include <cstdint>

enum ikcp_trace_file : int {
    IKCP_TRACE_INVXMIT = 0, // dropped PUSH: sn, late, advance
    IKCP_TRACE_PKT_RECV,    // new data segment: time, sn, times
    IKCP_TRACE_PKT_SEND,    // buffer-backed send: time, sn, num, fast
    IKCP_TRACE_ACK_RECV,    // ACK received: time, una or -sn
    IKCP_TRACE_ACK_SEND,    // ACK sent: time, -sn or rcv_nxt
    IKCP_TRACE_COUNT
};

// Appends a row of up to three integers (after the time stamp where the file
// has one). Does nothing unless conv is IKCP_TRACE_CONV.
void ikcp_trace_row(uint32_t conv, ikcp_trace_file file, int a, int b = 0, int c = 0);

// The "-sn" column of the ACK tables, negated modulo 2^32: a peer picks sn, and
// negating 2^31 as an int is undefined.
inline int ikcp_trace_neg_sn(uint32_t sn)
{
    return static_cast<int>(0u - sn);
}
