/*
 * Turns outgoing 8 kHz audio into RTP timestamps by counting the microseconds of audio already
 * sent.
 */
#include "rtc/session/rtc_audio_clock.h"

#include "platform/secure_random.h"

namespace
{
constexpr uint64_t kUsPerSample = 125; // 8000 Hz
}

uint32_t ravu_rtc_audio_clock_next(ravu_rtc_audio_clock_t* clk, uint32_t len)
{
    if (!clk->started) {
        uint32_t start = 0;
        plat_random_bytes(&start, sizeof(start));
        clk->us = start;
        clk->started = true;
    }
    // Converts microseconds to 8 kHz samples: a 160-byte frame adds 20000 µs, which is 160 ticks.
    const auto ts = static_cast<uint32_t>(clk->us * 8 / 1000);
    clk->us += static_cast<uint64_t>(len) * kUsPerSample;
    return ts;
}
