#include "p2p/p2p_clock.h"

#include <uv.h>

uint64_t ravu_p2p_misc_get_current_time_ms()
{
    return uv_hrtime() / 1000000u;
}

int ravu_p2p_misc_check_timeout(uint64_t start, uint32_t timeout_ms)
{
    const uint64_t elapsed = ravu_p2p_misc_get_current_time_ms() - start;
    if (elapsed > 0xFFFFFFFFull) {
        return 1;
    }
    return static_cast<uint32_t>(elapsed) >= timeout_ms ? 1 : 0;
}
