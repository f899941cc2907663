#include "p2p/p2p_clock.h"

#include "platform/mono_clock.h"

uint64_t ravu_p2p_misc_get_current_time_ms()
{
    // The platform clock, so tests move the library's time with its offset.
    return plat_monotonic_ms();
}

int ravu_p2p_misc_check_timeout(uint64_t start, uint32_t timeout_ms)
{
    const uint64_t elapsed = ravu_p2p_misc_get_current_time_ms() - start;
    if (elapsed > 0xFFFFFFFFull) {
        return 1;
    }
    return static_cast<uint32_t>(elapsed) >= timeout_ms ? 1 : 0;
}
