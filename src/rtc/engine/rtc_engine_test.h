// Test seams of the engine's worker: they change timing, never behaviour
// otherwise. Not for product code.
#pragma once

#include <cstdint>

// Repeat of a loop timer for the worker (0, the default: none; the loop sleeps
// until an event or a session's timer); applies at the next init.
void ravu_p2p_rtc_test_set_loop_timer_ms(uint32_t ms);
