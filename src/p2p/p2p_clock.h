// The library clock: monotonic milliseconds, the one time base of every time
// stamp and time-out in the P2P library.
#pragma once

#include <cstdint>

uint64_t ravu_p2p_misc_get_current_time_ms();

// 1 when at least timeout_ms have passed since start (also when start lies in
// the future, so a wrapped difference counts as expired); else 0.
int ravu_p2p_misc_check_timeout(uint64_t start, uint32_t timeout_ms);
