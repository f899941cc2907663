// The Annex-B start-code search shared by the engine's packetizer and the
// transfer module's Annex-B functions. Coded video almost never holds two zero
// bytes in a row (the encoder's emulation prevention), so the search marks the
// zero bytes of 64 positions at once and looks closer only where two are
// adjacent: a frame is scanned once, at close to memory speed, with no call
// per byte value met.
#pragma once

#include <cstdint>

// The first 00 00 01 that starts at or after from and ends before end; null
// when there is none.
const uint8_t* ravu_rtc_find_start_code(const uint8_t* from, const uint8_t* end);
