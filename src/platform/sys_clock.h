// The board's wall clock. The application sets it from the cloud's time; the
// host build keeps what was set as an offset of this process's clock and never
// sets the host's own clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

// Sets the wall clock; 0, or -1 for a null or out-of-range time.
int plat_settimeofday(const struct timeval* tv);
// Sets the wall clock to whole seconds; 0, -1 when the set fails, or -2 when
// the time lies beyond this board's time_t (32 bits on the camera chip: after
// 2038-01-19 03:14:07), which would wrap to 1901.
int plat_set_clock_seconds(int64_t seconds);

// Reads the wall clock (with the offset of the host build); 0 or -1.
int plat_gettimeofday(struct timeval* tv);
time_t plat_time();

// Reloads the zone settings after the clock was set.
void plat_tzset();

// Breaks a wall-clock time down as the board's local time. The board keeps no
// zone of its own (its clock is set to local time), so the host build breaks it
// down without the host's zone.
struct tm* plat_localtime_r(const time_t* t, struct tm* out);

// Host build: forgets a clock set earlier in this process.
void plat_clock_reset();
