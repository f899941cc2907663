#include "platform/mono_clock.h"

#include <atomic>
#include <ctime>
#include <mutex>

namespace
{
// The one word a reading loads. Even: twice the offset added to the clock.
// Odd: twice the reading the clock stands at, plus one. The seam's own state
// below is touched only by the seam calls, never by a reading.
std::atomic<int64_t> g_word{0};

std::mutex g_seam_lock;
int64_t g_offset_ms = 0;  // under g_seam_lock
uint64_t g_still_raw = 0; // under g_seam_lock; nonzero: the raw reading the clock stands at

uint64_t real_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Under g_seam_lock.
uint64_t raw_locked()
{
    return g_still_raw != 0 ? g_still_raw : real_ms();
}

// Under g_seam_lock.
void publish_locked()
{
    if (g_still_raw != 0) {
        const uint64_t reading = g_still_raw + static_cast<uint64_t>(g_offset_ms);
        g_word.store(static_cast<int64_t>((reading << 1) | 1u), std::memory_order_relaxed);
    } else {
        g_word.store(g_offset_ms * 2, std::memory_order_relaxed);
    }
}
} // namespace

uint64_t plat_monotonic_ms()
{
    const int64_t w = g_word.load(std::memory_order_relaxed);
    if ((w & 1) != 0) {
        return static_cast<uint64_t>(w) >> 1;
    }
    return real_ms() + static_cast<uint64_t>(w / 2);
}

uint32_t plat_tick_ms()
{
    return static_cast<uint32_t>(plat_monotonic_ms());
}

void plat_tick_set_offset(int64_t offset_ms)
{
    std::lock_guard<std::mutex> lock(g_seam_lock);
    g_offset_ms = offset_ms;
    publish_locked();
}

int64_t plat_tick_get_offset()
{
    std::lock_guard<std::mutex> lock(g_seam_lock);
    return g_offset_ms;
}

void plat_tick_set_now(uint32_t tick)
{
    std::lock_guard<std::mutex> lock(g_seam_lock);
    const uint64_t raw = raw_locked();
    // Choose the offset so that (raw + offset) mod 2^32 == tick, staying above raw.
    const uint64_t base = raw & ~static_cast<uint64_t>(0xFFFFFFFFu);
    uint64_t target = base + tick;
    if (target < raw) {
        target += (static_cast<uint64_t>(1) << 32);
    }
    g_offset_ms = static_cast<int64_t>(target - raw);
    publish_locked();
}

void plat_tick_reset()
{
    std::lock_guard<std::mutex> lock(g_seam_lock);
    g_offset_ms = 0;
    publish_locked();
}

void plat_tick_stand_still()
{
    std::lock_guard<std::mutex> lock(g_seam_lock);
    if (g_still_raw == 0) {
        g_still_raw = real_ms();
        publish_locked();
    }
}

void plat_tick_run_on()
{
    std::lock_guard<std::mutex> lock(g_seam_lock);
    if (g_still_raw != 0) {
        // Carries on from the reading it stood at: the clock never steps back.
        g_offset_ms += static_cast<int64_t>(g_still_raw - real_ms());
        g_still_raw = 0;
        publish_locked();
    }
}
