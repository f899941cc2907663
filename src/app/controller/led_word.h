// A word the LED thread shows (the LED state, the link type): a set wakes
// that thread, which sleeps while the LEDs it shows stay the same.
#pragma once

#include <atomic>
#include <cstdint>

// Defined by the LED thread (app/system/peripheral.cpp).
void PeripheralLedWake();

class LedWord : public std::atomic<uint8_t>
{
public:
    LedWord() noexcept : std::atomic<uint8_t>(0) {}
    LedWord(const LedWord&) = delete;
    LedWord& operator=(const LedWord&) = delete;

    uint8_t operator=(uint8_t v) noexcept
    {
        store(v);
        return v;
    }
    void store(uint8_t v) noexcept
    {
        std::atomic<uint8_t>::store(v);
        PeripheralLedWake();
    }
};
