// Test seams of the engine's worker: they change timing and inject socket
// faults, never behaviour otherwise. Not for product code.
#pragma once

#include <cstdint>

// Repeat of a loop timer for the worker (0, the default: none; the loop sleeps
// until an event or a session's timer); applies at the next init.
void ravu_p2p_rtc_test_set_loop_timer_ms(uint32_t ms);
// The next wake-up send fails as if the socket broke.
void ravu_p2p_rtc_test_fail_next_wakeup_send();
// The next datagram the worker receives counts as a receive error.
void ravu_p2p_rtc_test_fail_next_wakeup_recv();
// The worker's bound wake-up port (0 when none) and the sender socket (-1 when closed).
int ravu_p2p_rtc_test_wakeup_port();
int ravu_p2p_rtc_test_wakeup_fd();
// Wake-up sender sockets created so far.
uint32_t ravu_p2p_rtc_test_wakeup_sockets_made();
