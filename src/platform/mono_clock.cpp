#include "platform/mono_clock.h"

#include <atomic>
#include <ctime>

namespace
{
std::atomic<int64_t> g_offset_ms{0};
// Nonzero while a test holds the clock still: the raw reading it stands at.
std::atomic<uint64_t> g_still_raw_ms{0};

uint64_t raw_monotonic_ms()
{
    const uint64_t still = g_still_raw_ms.load(std::memory_order_relaxed);
    if (still != 0) {
        return still;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
} // namespace

uint64_t plat_monotonic_ms()
{
    return raw_monotonic_ms() + static_cast<uint64_t>(g_offset_ms.load(std::memory_order_relaxed));
}

uint32_t plat_tick_ms()
{
    return static_cast<uint32_t>(plat_monotonic_ms());
}

void plat_tick_set_offset(int64_t offset_ms)
{
    g_offset_ms.store(offset_ms, std::memory_order_relaxed);
}

int64_t plat_tick_get_offset()
{
    return g_offset_ms.load(std::memory_order_relaxed);
}

void plat_tick_set_now(uint32_t tick)
{
    const uint64_t raw = raw_monotonic_ms();
    // Choose the offset so that (raw + offset) mod 2^32 == tick, staying above raw.
    const uint64_t base = raw & ~static_cast<uint64_t>(0xFFFFFFFFu);
    uint64_t target = base + tick;
    if (target < raw) {
        target += (static_cast<uint64_t>(1) << 32);
    }
    g_offset_ms.store(static_cast<int64_t>(target - raw), std::memory_order_relaxed);
}

void plat_tick_reset()
{
    g_offset_ms.store(0, std::memory_order_relaxed);
}

void plat_tick_stand_still()
{
    if (g_still_raw_ms.load(std::memory_order_relaxed) == 0) {
        g_still_raw_ms.store(raw_monotonic_ms(), std::memory_order_relaxed);
    }
}

void plat_tick_run_on()
{
    const uint64_t still = g_still_raw_ms.exchange(0, std::memory_order_relaxed);
    if (still != 0) {
        // Carries on from the reading it stood at: the clock never steps back.
        const uint64_t raw = raw_monotonic_ms();
        g_offset_ms.fetch_add(static_cast<int64_t>(still - raw), std::memory_order_relaxed);
    }
}
