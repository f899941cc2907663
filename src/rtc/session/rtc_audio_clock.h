// The RTP clock of a browser session's outgoing audio: microseconds of audio
// sent, started at a random value with the first frame, one sample per byte
// at 8000 Hz (the frame's own pts is not used).
#pragma once

#include <cstdint>

typedef struct {
    uint64_t us;
    bool started;
} ravu_rtc_audio_clock_t;

// The RTP timestamp of a frame of len bytes, then the clock moves past it.
// The first call draws the start from the platform's random source.
uint32_t ravu_rtc_audio_clock_next(ravu_rtc_audio_clock_t* clk, uint32_t len);
