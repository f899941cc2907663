#include "platform/mono_clock.h"

#include <atomic>
#include <ctime>

namespace
{
std::atomic<int64_t> g_offset_ms{0};

uint64_t raw_monotonic_ms()
{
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
