// The board's wall clock. The application sets it from the cloud's time; the
// host build keeps what was set as an offset of this process's clock and never
// sets the host's own clock.
#pragma once

#include <ctime>
#include <sys/time.h>

// Sets the wall clock; 0, or -1 for a null or out-of-range time.
int plat_settimeofday(const struct timeval* tv);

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
