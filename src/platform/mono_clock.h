// The monotonic millisecond source behind the system tick. Tests shift it with an
// offset so that the 32-bit tick can cross its wrap (4,294,967,295 ms) at once.
#pragma once

#include <cstdint>

// Monotonic milliseconds plus the test offset, as a 64-bit count.
uint64_t plat_monotonic_ms();

// The 32-bit tick the system runs on: plat_monotonic_ms() modulo 2^32.
uint32_t plat_tick_ms();

// Test seam: adds offset_ms to every later reading (may be negative).
void plat_tick_set_offset(int64_t offset_ms);
int64_t plat_tick_get_offset();

// Test seam: makes the 32-bit tick read `tick` now, keeping its pace afterwards.
void plat_tick_set_now(uint32_t tick);

// Test seam: the tick follows the monotonic clock again, for a test that
// sleeps on real due times in a process whose earlier tests moved it. A moved
// tick wakes no sleeper: a test wakes the wait it moved it under.
void plat_tick_reset();

// Test seam: the clock stands at its present reading until plat_tick_run_on();
// only plat_tick_set_offset() and plat_tick_set_now() move it meanwhile, so a
// row on a time bound reads exactly what the test set, however busy the machine.
void plat_tick_stand_still();

// Test seam: the clock runs again from where it stood.
void plat_tick_run_on();
