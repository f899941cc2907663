// A plain sleep of the calling thread, for the seams whose default is the real
// wait (tests put a fake clock in their place).
#pragma once

void plat_sleep_ms(unsigned ms);
