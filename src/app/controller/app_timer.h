// The application's 16-bit timers: counts of 10 ms ticks, 0xFFFF idle and 0
// expired. A timer counts down only while its value read as signed 16 bits is
// above 0. They are atomics, so a value set from any thread is never lost to a
// tick in flight.
#pragma once

#include <atomic>
#include <cstdint>

#define APP_TIMER_IDLE 0xFFFF

// Less one while the value read as signed 16 bits is above 0; a value another
// thread stores meanwhile makes the exchange fail and is counted from instead.
// True when a tick was taken.
inline bool AppTimerCountDown(std::atomic<uint16_t>& timer)
{
    uint16_t v = timer.load();
    while (static_cast<int16_t>(v) > 0) {
        if (timer.compare_exchange_weak(v, static_cast<uint16_t>(v - 1))) {
            return true;
        }
    }
    return false;
}

// Turns an expired timer idle; true when this call found it at 0.
inline bool AppTimerTakeExpired(std::atomic<uint16_t>& timer)
{
    uint16_t zero = 0;
    return timer.compare_exchange_strong(zero, static_cast<uint16_t>(APP_TIMER_IDLE));
}
