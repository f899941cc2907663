// Cuts the received TCP stream of a relay socket into root-TLV frames in a
// fixed 4096-byte buffer. A frame longer than the buffer can never be held, so
// it is refused instead of written past the buffer.
#pragma once

#include <cstdint>

constexpr uint32_t RELAY_TCP_REASM_SIZE = 4096;

struct relay_tcp_reasm {
    uint8_t buffer[RELAY_TCP_REASM_SIZE];
    uint32_t fill;
};

// Copies as much of data as fits; returns the bytes taken.
uint32_t relay_tcp_reasm_push(relay_tcp_reasm* r, const uint8_t* data, uint32_t size);
// 1 and the whole frame at the buffer's start (frame, size) when one is
// buffered; 0 when more bytes are needed; -1 when the header announces a frame
// longer than the buffer.
int relay_tcp_reasm_next(const relay_tcp_reasm* r, const uint8_t** frame, uint32_t* size);
// Removes the first size bytes, moving the rest to the front.
void relay_tcp_reasm_pop(relay_tcp_reasm* r, uint32_t size);
