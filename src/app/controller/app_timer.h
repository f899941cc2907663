// The application's 16-bit timers: counts of 10 ms ticks, 0xFFFF idle and 0
// expired. A timer counts down only while its value read as signed 16 bits is
// above 0. They are atomics, so a value set from any thread is never lost to a
// tick in flight.
//
// The tick thread does not wake every 10 ms: it sleeps until the earliest
// running timer is due and then takes every tick that passed at once. A value
// set from outside therefore goes through AppTimer, which first brings all
// timers up to the last whole tick and then wakes the tick thread to sleep
// again for the new earliest due time.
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

// Less `ticks` (at most down to 0) while the value read as signed 16 bits is
// above 0. True when this call brought it to 0.
inline bool AppTimerCountDownBy(std::atomic<uint16_t>& timer, uint32_t ticks)
{
    uint16_t v = timer.load();
    while (static_cast<int16_t>(v) > 0 && ticks > 0) {
        const uint16_t left = ticks >= v ? 0 : static_cast<uint16_t>(v - ticks);
        if (timer.compare_exchange_weak(v, left)) {
            return left == 0;
        }
    }
    return false;
}

// Remaining ticks of a running timer, 0 for one that is idle or expired.
inline uint32_t AppTimerLeft(const std::atomic<uint16_t>& timer)
{
    const uint16_t v = timer.load();
    return static_cast<int16_t>(v) > 0 ? v : 0;
}

// Around every set from outside the tick thread (defined by the controller
// loop): the first holds the tick lock and takes the ticks passed so far, the
// second releases it and wakes the tick thread.
void AppTimerSetBegin();
void AppTimerSetEnd();

// A timer whose sets keep the sleeping tick thread's count true (see above).
// Reads, and the tick thread's own count down through the base, are plain.
class AppTimer : public std::atomic<uint16_t>
{
public:
    AppTimer() noexcept : std::atomic<uint16_t>(0) {}
    AppTimer(const AppTimer&) = delete;
    AppTimer& operator=(const AppTimer&) = delete;

    // A value given before the timer is shared (in a constructor): no tick lock.
    void Init(uint16_t v) noexcept { std::atomic<uint16_t>::store(v); }

    uint16_t operator=(uint16_t v) noexcept
    {
        store(v);
        return v;
    }
    void store(uint16_t v) noexcept
    {
        AppTimerSetBegin();
        std::atomic<uint16_t>::store(v);
        AppTimerSetEnd();
    }
    bool compare_exchange_strong(uint16_t& expected, uint16_t v) noexcept
    {
        // A compare that fails sets nothing: the sleeping tick thread is left
        // asleep (the serial thread tries the minute timer on every pass).
        const uint16_t seen = load();
        if (seen != expected) {
            expected = seen;
            return false;
        }
        AppTimerSetBegin();
        const bool done = std::atomic<uint16_t>::compare_exchange_strong(expected, v);
        AppTimerSetEnd();
        return done;
    }
};

// Turns an expired timer idle; true when this call found it at 0.
inline bool AppTimerTakeExpired(std::atomic<uint16_t>& timer)
{
    uint16_t zero = 0;
    return timer.compare_exchange_strong(zero, static_cast<uint16_t>(APP_TIMER_IDLE));
}
