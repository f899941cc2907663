// The Annex-B start-code search and the copy that finds codes as it goes,
// shared by the engine's packetizer and the transfer module's packers. Coded
// video almost never holds two zero bytes in a row (the encoder's emulation
// prevention), so both mark the zero bytes of many positions at once and look
// closer only where two are adjacent: a frame is read once, at close to memory
// speed, with no call per byte value met.
#pragma once

#include <cstddef>
#include <cstdint>

// The first 00 00 01 that starts at or after from and ends before end; null
// when there is none.
const uint8_t* ravu_find_start_code(const uint8_t* from, const uint8_t* end);

// Copies src[0, n) to dst up to the first start code that begins in it: a
// four-byte code (00 00 00 01) counts from its first zero, a three-byte one
// (00 00 01) from its own. Bytes up to end are read to see a code that
// straddles src + n; n is at most end - src. Returns the bytes copied: the
// code's position, or n when none begins before n, in which case *code_at_n
// (when given) tells whether one begins right at src + n. Bytes of dst past
// the returned count, up to n, may have been written. One pass over the bytes.
size_t ravu_copy_to_start_code(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t* end,
                               bool* code_at_n);
