// Descriptor mode and hex dumps to the library log.
#pragma once

#include <cstdint>

// Clears O_NONBLOCK when blocking is non-zero, else sets it; failures are logged.
void ravu_p2p_misc_set_blocking(int fd, int blocking);

// One TRACE line: prefix, then " %02hhx" per byte; bytes beyond 1023
// characters are left out. 0, or -1 when formatting fails.
int ravu_p2p_misc_dump_buf(const char* prefix, const uint8_t* bytes, int count);
