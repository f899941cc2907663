// Test seams of the engine's worker: they change timing, never behaviour
// otherwise. Not for product code.
#pragma once

#include <cstdint>

// Repeat of a loop timer for the worker (0, the default: none; the loop sleeps
// until an event or a session's timer); applies at the next init.
void ravu_p2p_rtc_test_set_loop_timer_ms(uint32_t ms);

// How often a caller's timed wait (connect) read the library clock and found
// its deadline not yet due: a test moves the clock to just before a deadline
// and waits for this to grow, so it knows the wait saw that reading.
uint64_t ravu_p2p_rtc_test_deadline_checks(void);
